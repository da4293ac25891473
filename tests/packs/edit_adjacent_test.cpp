// The editing-application bin document and proxy file names.
#include "packs/edit_adjacent.h"

#include <gtest/gtest.h>

namespace packs::edit_adjacent {
namespace {

TEST(EditBin, EscapesNamesAndPercentEncodesPaths) {
  EXPECT_EQ(xml_escape("Tom & Jerry's <cut> \"x\""), "Tom &amp; Jerry&apos;s &lt;cut&gt; &quot;x&quot;");
  // The four paths cover a space, a non-ASCII letter, a path with no usable file name and an
  // invalid UTF-8 byte.
  const std::string doc = build_fcp7_xml_bin("Tom & Jerry's <cut>", {"/Volumes/Media/Clip A.mov", "/v/\xc3\xa9.mov",
                                                                     "/v/..", "/v/bad\xff.mov"});
  EXPECT_NE(doc.find("    <name>Tom &amp; Jerry&apos;s &lt;cut&gt;</name>\n"), std::string::npos);
  EXPECT_NE(doc.find("        <name>Clip A.mov</name>\n        <pathurl>file:///Volumes/Media/Clip%20A.mov</pathurl>\n"),
            std::string::npos);
  // The name keeps its UTF-8 text, while the URL encodes each byte outside ASCII: C3 A9 becomes
  // %C3%A9. Slashes stay as they are.
  EXPECT_NE(doc.find("<name>\xc3\xa9.mov</name>\n        <pathurl>file:///v/%C3%A9.mov</pathurl>"), std::string::npos);
  // ".." names no file, so the display name falls back to "clip" while the URL still holds the
  // path as given.
  EXPECT_NE(doc.find("<name>clip</name>\n        <pathurl>file:///v/..</pathurl>"), std::string::npos);
  // An invalid byte becomes U+FFFD before encoding; the name falls back.
  EXPECT_NE(doc.find("<name>clip</name>\n        <pathurl>file:///v/bad%EF%BF%BD.mov</pathurl>"), std::string::npos);

  // Without clips the children element is still opened and closed, and the document ends in a line
  // feed.
  EXPECT_EQ(build_fcp7_xml_bin("b", {}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"5\">\n  <bin>\n"
            "    <name>b</name>\n    <children>\n    </children>\n  </bin>\n</xmeml>\n");
}

// Names holding characters XML 1.0 cannot carry are written out, so the
// document stays well-formed: no control character but the line feeds that
// end its lines, and no U+FFFE or U+FFFF.
TEST(EditBin, ControlCharactersInNamesAreWrittenOut) {
  // The literal is split after \x01 because the following b would otherwise be read as another hex
  // digit of the escape.
  const std::string doc =
      build_fcp7_xml_bin("bin\x01\x7f", {"/v/a\x01" "b\tc.mov", "/v/n\nm.mov", "/v/odd\xef\xbf\xbe.mov"});
  EXPECT_NE(doc.find("    <name>bin\\x01\\x7F</name>\n"), std::string::npos) << doc;
  // The same byte takes two forms: a backslash escape in the name, percent encoding in the URL, so
  // the URL still leads to the real file.
  EXPECT_NE(doc.find("        <name>a\\x01b\\tc.mov</name>\n        <pathurl>file:///v/a%01b%09c.mov</pathurl>\n"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("        <name>n\\nm.mov</name>\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("        <name>odd\\u{FFFE}.mov</name>\n"), std::string::npos) << doc;
  // The cast matters where char is signed: a byte from 0x80 up would be negative and fail the
  // comparison.
  for (const char c : doc) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << int(c);
  EXPECT_EQ(doc.find("\xef\xbf\xbe"), std::string::npos);
}

TEST(ProxyPath, KeepsTheStemAndTheExtensionsCase) {
  // The stem ends at the last dot, so a.tar.gz gives a.tar_proxy.gz. A missing or empty extension
  // becomes mp4, and a leading dot belongs to the stem, as in .clip. A path without a file name
  // uses "media", and a root that ends in a slash gets no second one.
  const struct {
    const char* media;
    const char* root;
    const char* proxy;
  } cases[] = {
      {"/in/shot01.MXF", "/proxies", "/proxies/shot01_proxy.MXF"},
      {"/in/shot01", "/proxies", "/proxies/shot01_proxy.mp4"},
      {"/in/.clip", "/proxies", "/proxies/.clip_proxy.mp4"},
      {"/in/a.tar.gz", "/p/", "/p/a.tar_proxy.gz"},
      {"/in/trailing.", "/p", "/p/trailing_proxy.mp4"},
      {"/", "/p", "/p/media_proxy.mp4"},
      {"clip.mov", "rel", "rel/clip_proxy.mov"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_output_path(c.media, c.root), c.proxy) << c.media;
}

}  // namespace
}  // namespace packs::edit_adjacent
