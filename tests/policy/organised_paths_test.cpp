/*
 * Runs a table of path strings through two checks, one for a path that already lies in an
 * organised layout and one for a path under an operator's own naming scheme. Both answers are
 * compared for each row, so a change to one check that upsets the other shows up at once. The rows
 * are independent and the test creates no files.
 */
#include "policy/organised_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace policy::structure_profile {
namespace {

TEST(OrganisedPaths, PlaneMarkersAndTaxonomy) {
  struct Case {
    std::string path;
    bool profiled;
    // In every row a true here comes with a true in profiled; the reverse fails for fixed markers
    // such as 00-inbox.
    bool taxonomy;
  };
  // A marker such as 00-inbox counts only with something below it, while a shape such as
  // 24-Report.pdf counts even as the last component. The shape takes two digits, a dash and an
  // ASCII capital, so 1-Alpha, 12- and 10-finance each fall short. One literal is split after \xFF
  // because the hex escape would otherwise swallow the digits of 10-Finance.
  const Case cases[] = {
      {"/Volumes/A/00-inbox/clip.mov", true, false},
      {"/Volumes/A/00-inbox", false, false},
      {"/Volumes/A/00-inboxes/clip.mov", false, false},
      {"/Volumes/A/00-Inbox/clip.mov", true, true},
      {"/Users/x/Projects/01-projects-old/a.txt", false, false},
      {"/Volumes/A/.vantrel-quarantine/op/file", true, false},
      {"/x/_sorted_by_vantrel/y", true, true},
      {"/x/_sorted/y", true, true},
      {"/x/_sortedstuff/y", true, true},
      {"/x/03-hades/y", true, false},
      {"/x/documents/y", false, false},  // flat-type folders are no markers
      {"/x/2024-report.pdf", false, false},
      {"/x/24-Report.pdf", true, true},
      {"/x/03-Taxes.pdf", true, true},
      {"/x/1-Alpha/y", false, false},
      {"/x/12-", false, false},
      {"/x/12-\xC3\x89", false, false},
      {"/x/10-finance/y", false, false},
      {"/x/_review/y", false, false},
      {"/x/_Reviewed-2023/y", true, true},
      {"/x/_Organize/y", false, false},
      {"/x/_organized/y", true, true},
      {"/x/_desktop-archive-old/y", true, true},
      {"/x/_SORTED/y", false, false},
      {"/", false, false},
      {"./../..", false, false},
      {"/\xFF\xFE/00-inbox/f", true, false},
      {"/\xFF"
       "10-Finance/f",
       false, false},
      {"relative/07-Clients 2024/f", true, true},
      // Invalid bytes next to a marker or a shape: read as U+FFFD, which
      // neither makes nor breaks one.
      {"/a/\xE2/03-cold/f", true, false},
      {"/a/_Review\xFF/f", true, true},
      {"/a/0\xFF-A/f", false, false},
      {"/a/\xC3/00-inbox", false, false},
      {"//_sorted//f", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_already_profiled(c.path), c.profiled) << c.path;
    EXPECT_EQ(path_under_operator_taxonomy(c.path), c.taxonomy) << c.path;
  }
}

}  // namespace
}  // namespace policy::structure_profile
