// The names of one file are one file on every road through the program, and
// a rollback never discards the file it moved: a pair of names and a copy
// through hardlink-plan, a move's rollback meeting a file at the old path,
// one plan moving the names of one file across and within file systems,
// evict of one name of two, a tier copy that gained an access list, a
// route and a hard-link run over one home rolled back in either order, and
// so a hard-link run and a later run that moves the names it linked (a
// quarantine, an inbox plan, a structure plan), and a move of the names of
// one file across file systems and a later move of one of them there.
// After each road every name is where it was, with its content, bits and
// attributes, the names that were one file are one file (and no others),
// nothing is left behind, and every message says what was done.
//
// The built program runs each road in a child in a mount namespace of its
// own, with a tmpfs mounted in the scratch folder as the second file system;
// the road is skipped, saying why, where no namespace can be made.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/approval.h"
#include "road_fixture.h"
#include "support/xattrs.h"

namespace {

namespace fs = std::filesystem;
using exec_test::ack_in;
using exec_test::action;
using exec_test::ProgramRun;
using exec_test::ProgramTree;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

using exec_test::roads::in_namespace;
using exec_test::roads::Road;
using exec_test::roads::run_quietly;
using exec_test::roads::same_file;
using exec_test::roads::snapshot;
using exec_test::roads::Tree;

// Runs the table of roads in order. A road records mismatches in r.found instead of using gtest
// assertions, because it runs in a child process whose failures gtest in the parent would not see.
// The recorded lines come back as text, and the parent expects that text to be empty.
TEST(NamesOfOneFileRoads, EveryNameEndsWhereItWasAndNamesOfOneFileStayOneFile) {
  // A road gets its folders and its findings through the Road it is handed and keeps no state of
  // its own, so a new case needs only a name and a function.
  struct Case {
    std::string name;
    std::function<void(Road&)> road;
  };
  const std::vector<Case> cases = {
      {"a pair of names and a copy through hardlink-plan",
       [](Road& r) {
         // Both files hold the same 21 bytes and get the same mode, so they are duplicates, yet
         // x.txt and y.txt share one inode while aa-copy.txt has its own.
         write_file(r.home + "/Docs/x.txt", "hello world contents\n");
         ::chmod((r.home + "/Docs/x.txt").c_str(), 0640);
         fs::create_hard_link(r.home + "/Docs/x.txt", r.home + "/Docs/y.txt");
         write_file(r.home + "/Archive/aa-copy.txt", "hello world contents\n");
         ::chmod((r.home + "/Archive/aa-copy.txt").c_str(), 0640);
         // Taken once the pair exists, so the comparisons below also cover which names are one
         // file. The three parts of this road share it, since each must end where it began.
         const Tree before = snapshot(r.home);
         const std::string ack = r.hardlink_plan(r.out + "/links.json");
         const std::string plan_text = read_file(r.out + "/links.json");
         // The path of aa-copy.txt sorts ahead of Docs/x.txt, so a choice by path order alone
         // would keep the copy and fail here. Keeping the pair takes one link, keeping the copy
         // would take two.
         r.found.expect(
             plan_text.find("\"target_path\": \"" + r.home + "/Archive/aa-copy.txt\"") != std::string::npos &&
                 plan_text.find("Docs/y.txt\"") == std::string::npos,
             "the plan keeps the file of two names and links the copy to it");
         // One action is enough although three names end up as one file, because x.txt and y.txt
         // were already linked before the run.
         r.found.said(r.execute(r.out + "/links.json", ack, r.out + "/links-journal.json"), 0, {"1 succeeded"},
                      "execute");
         // Two comparisons cover three names: the copy equals x.txt and y.txt equals x.txt, so the
         // copy equals y.txt as well.
         r.found.expect(same_file(r.home + "/Docs/x.txt", r.home + "/Archive/aa-copy.txt") &&
                            same_file(r.home + "/Docs/y.txt", r.home + "/Docs/x.txt"),
                        "the three names are one file after execute");
         r.found.said(r.rollback(r.out + "/links-journal.json"), 0, {"1 restored"}, "rollback");
         r.found.same_tree(before, r.home, "after the rollback");

         // A plan that keeps the copy replaces both names of the pair, and
         // its rollback makes them one file again.
         const auto p =
             sealed_plan({action(ActionType::Hardlink, r.home + "/Archive/aa-copy.txt", r.home + "/Docs/x.txt"),
                          action(ActionType::Hardlink, r.home + "/Archive/aa-copy.txt", r.home + "/Docs/y.txt")});
         // Both names of the pair are targets of one plan, so the old file has no name outside it
         // and nothing is split. The rollback then has to give back one file with two names, not
         // two files with equal bytes.
         r.found.said(r.execute(p, r.out + "/both-journal.json"), 0, {"2 succeeded"}, "execute of both names");
         r.found.said(r.rollback(r.out + "/both-journal.json"), 0, {"2 restored"}, "rollback of both names");
         r.found.same_tree(before, r.home, "after both names came back");

         // One name of the pair alone is refused, and nothing changes.
         const auto one =
             sealed_plan({action(ActionType::Hardlink, r.home + "/Archive/aa-copy.txt", r.home + "/Docs/x.txt")});
         // The file has 2 names and this plan replaces 1, which leaves the "1 other names" of the
         // message. Had the run gone ahead, y.txt would have stayed alone on the old file.
         r.found.said(r.execute(one, r.out + "/one-journal.json"), 4,
                      {r.home + "/Docs/x.txt has 1 other names this plan does not replace; a link in its place would "
                                "split them"},
                      "execute of one name of two");
         r.found.same_tree(before, r.home, "after one name of two was refused");
       }},
      {"a move's rollback meeting a file at the old path",
       [](Road& r) {
         // The same steps run first with a plain rename's reach and then onto the tmpfs. Home is
         // emptied for each pass, and the journals carry different names, so the passes do not
         // meet.
         for (const bool across : {false, true}) {
           const std::string where = across ? " (across file systems)" : " (within one)";
           fs::remove_all(r.home);
           write_file(r.home + "/f.txt", "the moved file\n");
           ::chmod((r.home + "/f.txt").c_str(), 0640);
           // Kept where the file system keeps such attributes.
           (void)vd_test::set_xattr(r.home + "/f.txt", "user.tag", "kept");
           fs::create_hard_link(r.home + "/f.txt", r.home + "/f2.txt");
           const Tree before = snapshot(r.home);
           const std::string dst = across ? r.far + "/moved" : r.home + "/moved";
           const std::string journal = r.out + (across ? "/across" : "/within") + "-journal.json";
           // The parent of the out folder also holds home and far, so this one root spans both
           // ends of the move in either pass. f.txt comes first in the plan, which the op_id
           // lookup below depends on.
           const auto p = sealed_plan({action(ActionType::Move, r.home + "/f.txt", dst + "/f.txt"),
                                       action(ActionType::Move, r.home + "/f2.txt", dst + "/f2.txt")},
                                      fs::path(r.out).parent_path().string());
           r.found.said(r.execute(p, journal), 0, {"2 succeeded"}, "execute" + where);
           // Across file systems a separate copy for each name would give two files with equal
           // content, and only this comparison of identity would notice.
           r.found.expect(same_file(dst + "/f.txt", dst + "/f2.txt"), "one file where it moved" + where);
           const std::string collided = "not restored: " + r.home + "/f.txt: a file is already at " + r.home +
                                        "/f.txt; the moved file stays at " + dst + "/f.txt";
           // The first intruder has the very bytes of the moved file but is a different file, so
           // equal content must not be taken as proof that the file is already home. The second
           // differs in content too. Both must be refused with the same message.
           for (const std::string intruder : {"the moved file\n", "another file\n"}) {
             write_file(r.home + "/f.txt", intruder);
             const ProgramRun refused = r.rollback(journal);
             r.found.said(refused, 4, {collided}, "rollback onto a file at the old path" + where);
             r.found.expect(read_file(r.home + "/f.txt") == intruder, "the file at the old path is kept" + where);
             r.found.expect(read_file(dst + "/f.txt") == "the moved file\n", "the moved file stays" + where);
             // Clears the old path for the next attempt. The same journal is used for each
             // rollback here, so a refused one must leave it fit for another try.
             fs::remove(r.home + "/f.txt");
           }
           // The moved file itself at the old path (a rollback cut short):
           // a second name there, or across file systems the copy home
           // beside its mark.
           if (across) {
             // Skips the 10 characters of the key, colon, space and opening quotes, then takes the
             // 36 characters of the id. The find stops at the first op_id in the journal, which is
             // taken as that of f.txt, the first action.
             const std::string op_id =
                 exec_test::read_file(journal).substr(exec_test::read_file(journal).find("\"op_id\": \"") + 10, 36);
             // The copy keeps mode, times and attributes because of -a, so it can stand for the
             // moved file. Its hidden name carries the op_id, which ties it to this action of this
             // journal.
             r.found.expect(
                 run_quietly({"/usr/bin/cp", "-a", dst + "/f.txt", r.home + "/.f.txt." + op_id + ".tmp"}, r.out), "cp");
             // The old path becomes a second name of the marked copy. The rollback has to drop the
             // marked name as well, or the comparison of home below would find an extra file.
             fs::create_hard_link(r.home + "/.f.txt." + op_id + ".tmp", r.home + "/f.txt");
           } else {
             // A hard link cannot cross file systems, so this direct link to the moved file works
             // only in the pass within one.
             fs::create_hard_link(dst + "/f.txt", r.home + "/f.txt");
           }
           // Unlike the intruders above, the file at the old path is now the moved one, so the
           // same journal must finish with exit code 0.
           r.found.said(r.rollback(journal), 0, {"Rollback complete"}, "rollback with the moved file back" + where);
           r.found.same_tree(before, r.home, "after the rollback" + where);
           // This checks the folder itself, which the run had to make, and not just the two files
           // in it.
           r.found.expect(!fs::exists(dst), "nothing is left where it moved" + where);
         }
       }},
      {"one plan moving the names of one file across and within file systems",
       [](Road& r) {
         write_file(r.home + "/a.txt", "one file, two names\n");
         fs::create_hard_link(r.home + "/a.txt", r.home + "/b.txt");
         const Tree before = snapshot(r.home);
         const std::string root = fs::path(r.out).parent_path().string();
         const auto across = action(ActionType::Move, r.home + "/a.txt", r.far + "/a.txt");
         const auto within = action(ActionType::Move, r.home + "/b.txt", r.home + "/kept/b.txt");
         // The conflict must be found whichever action comes first. A check made only while
         // reaching the second action would already have moved the first name.
         for (const bool across_first : {true, false}) {
           const auto p = sealed_plan(across_first ? std::vector{across, within} : std::vector{within, across}, root);
           const std::string journal = r.out + (across_first ? "/across-first" : "/within-first") + "-journal.json";
           const std::string says = " is one file with ";
           const std::string how =
               "this plan moves some of those names to another file system and others within this "
               "one; that would make them separate files, so none of them is moved";
           // The simulation meets the same conflict before anything is executed, and ends with
           // exit code 3 where execute ends with 4.
           r.found.said(r.vd({"simulate", "--plan", r.t.write_plan(p, "split-plan.json")}), 3,
                        {r.home + "/a.txt" + says + r.home + "/b.txt, and " + how}, "simulate");
           // Each name gets its own message naming the other one, and both actions count as
           // failed, including the one that could have been done by itself.
           r.found.said(r.execute(p, journal), 4,
                        {r.home + "/a.txt" + says + r.home + "/b.txt, and " + how,
                         r.home + "/b.txt" + says + r.home + "/a.txt, and " + how, "0 succeeded, 2 failed"},
                        "execute");
           r.found.same_tree(before, r.home, "after the split was refused");
         }
         // With both names going to the far side the file stays whole, so this plan is accepted.
         // It can reuse the same home because the refused runs left a.txt and b.txt untouched.
         const auto both = sealed_plan({across, action(ActionType::Move, r.home + "/b.txt", r.far + "/b.txt")}, root);
         r.found.said(r.execute(both, r.out + "/both-journal.json"), 0, {"2 succeeded"}, "execute of both across");
         r.found.expect(same_file(r.far + "/a.txt", r.far + "/b.txt"), "one file on the far side");
         r.found.said(r.rollback(r.out + "/both-journal.json"), 0, {"2 restored"}, "rollback of both");
         r.found.same_tree(before, r.home, "after both came back");
       }},
      {"evict of one name of two",
       [](Road& r) {
         write_file(r.home + "/p.bin", "two names on the disk\n");
         fs::create_hard_link(r.home + "/p.bin", r.home + "/q.bin");
         const Tree before = snapshot(r.home);
         // The plan and journal of the offload are named after the second argument, so "one" leads
         // to one-offload.json and one-offload-journal.json in the out folder. The returned
         // acknowledgement is what the eviction needs.
         const std::string ack = r.offload(r.home + "/p.bin", "one");
         const ProgramRun evicted = r.vd({"offload-evict", "--plan", r.out + "/one-offload.json", "--journal",
                                          r.out + "/one-offload-journal.json", "--approved-by", "ana", "--approval-ack",
                                          ack, "--verified-count", "1"});
         // The plan names p.bin only, while the file has 2 names, which gives the 1 other name in
         // the refusal. Removing p.bin would free no space as long as q.bin holds the same file.
         r.found.said(
             evicted, 1,
             {"evict refused: nothing was evicted; 1 entr(y/ies) left in place with their copies",
              "refused: " + r.home + "/p.bin: " + r.home +
                  "/p.bin has 1 other names this plan does not name; evicting it would split them and free nothing",
              "offload-rollback --journal " + r.out + "/one-offload-journal.json ends the run"},
             "offload-evict");
         // The original was not removed, so the rollback counts the entry as already in place and
         // restores nothing.
         r.found.said(r.vd({"offload-rollback", "--journal", r.out + "/one-offload-journal.json"}), 0,
                      {"offload-rollback: restored=0, already in place=1, irreversible=0\n"}, "offload-rollback");
         r.found.same_tree(before, r.home, "after the eviction was refused");
       }},
      {"an access-list entry added to a tier copy",
       [](Road& r) {
         write_file(r.home + "/r.txt", "private\n");
         ::chmod((r.home + "/r.txt").c_str(), 0640);
         const Tree before = snapshot(r.home);
         const std::string ack = r.offload(r.home + "/r.txt", "acl");
         const std::string copy = r.far + "/tier/r.txt";
         // setfacl -m u:nobody:r, written as the attribute itself.
         r.found.expect(vd_test::set_user_read_acl(copy, 65534), "an access list could not be given to " + copy);
         // The list was added after the offload had made its copy, so the eviction must look at
         // the copy again as it is now and not rely on what was true when it was made.
         const ProgramRun evicted = r.vd({"offload-evict", "--plan", r.out + "/acl-offload.json", "--journal",
                                          r.out + "/acl-offload-journal.json", "--approved-by", "ana", "--approval-ack",
                                          ack, "--verified-count", "1"});
         // The content of the copy still matches, so the refusal has to come from comparing
         // attributes. The message must name the copy, the attribute and the original that lacks
         // it.
         r.found.said(evicted, 1,
                      {"its copy " + copy + " holds an access list system.posix_acl_access that " + r.home +
                       "/r.txt does not have"},
                      "offload-evict");
         r.found.same_tree(before, r.home, "after the eviction was refused");
       }},
      {"route and hard links over one home, rolled back in either order",
       [](Road& r) {
         // In both passes the route runs first and the links second. Only the order of the
         // rollbacks changes.
         for (const bool route_first : {false, true}) {
           const std::string order = route_first ? " (route rolled back first)" : " (hard links rolled back first)";
           fs::remove_all(r.home);
           // Both passes write the same plan and journal names, so the out folder is cleared too
           // and no journal of the first pass can serve the second.
           fs::remove_all(r.out);
           fs::create_directories(r.out);
           write_file(r.home + "/Docs/x.txt", "hello world contents\n");
           ::chmod((r.home + "/Docs/x.txt").c_str(), 0640);
           fs::create_hard_link(r.home + "/Docs/x.txt", r.home + "/Docs/y.txt");
           write_file(r.home + "/Archive/aa-copy.txt", "hello world contents\n");
           ::chmod((r.home + "/Archive/aa-copy.txt").c_str(), 0640);
           const Tree before = snapshot(r.home);
           r.route(r.out + "/route-journal.json");
           // The links are planned after the route has moved the files, so this plan names the
           // routed paths. Its journal therefore fits the tree only while the route is still in
           // force.
           const std::string ack = r.hardlink_plan(r.out + "/links.json");
           r.found.said(r.execute(r.out + "/links.json", ack, r.out + "/links-journal.json"), 0, {"1 succeeded"},
                        "execute" + order);
           if (route_first) {
             // The links have put another file in place of one that the route moved. Undoing the
             // route now would carry linked names home, so the three are refused together.
             r.found.said(r.rollback(r.out + "/route-journal.json"), 4,
                          {"0 restored, 3 not restored", "roll that run back first"}, "rollback of the route" + order);
           }
           // Both passes go through these two rollbacks. After an early route rollback they also
           // show that the refusal left the route's journal usable.
           r.found.said(r.rollback(r.out + "/links-journal.json"), 0, {"1 restored"}, "rollback of the links" + order);
           r.found.said(r.rollback(r.out + "/route-journal.json"), 0, {"3 restored"}, "rollback of the route" + order);
           r.found.same_tree(before, r.home, "after both rollbacks" + order);
         }
       }},
      {"hard links, then a run that moves the linked names, rolled back in either order",
       [](Road& r) {
         // Each run after the hard links moves the three names they linked
         // (the .bak files in Downloads), within the home's file system;
         // it returns its journal.
         struct Mover {
           std::string name;
           std::function<std::string(Road&)> run;
         };
         // Shared by the two movers whose plan the program itself makes. The arguments are taken
         // by value because the database and output options are appended here, and kind only
         // labels the findings.
         const auto planned_move = [](Road& r, const std::string& kind, std::vector<std::string> args) {
           // This scan runs after the links were made, so the plan is drawn from the tree as the
           // links left it.
           const ProgramRun scan = r.vd(
               {"scan", r.home, "--output", r.out + "/summary.json", "--db", r.out + "/graph.vorn", "--mode", "full"});
           r.found.said(scan, 0, {}, "scan before " + kind);
           args.insert(args.end(), {"--db", r.out + "/graph.vorn", "--output", r.out + "/moves.json"});
           const ProgramRun planned = r.vd(args);
           r.found.said(planned, 0, {"3 Move actions"}, kind);
           const std::string journal = r.out + "/moves-journal.json";
           // The acknowledgement comes from the planner's own output, so it belongs to the
           // moves.json written just before.
           r.found.said(r.execute(r.out + "/moves.json", ack_in(planned), journal), 0, {"3 succeeded"},
                        "execute of " + kind);
           return journal;
         };
         const std::vector<Mover> movers = {
             {"a quarantine",
              [](Road& r) {
                std::vector<plan::PlannedAction> actions;
                for (int n = 1; n <= 3; ++n) {
                  const std::string bak = r.home + fmt::format("/Downloads/n{}.txt.bak", n);
                  // The old path is appended whole below q, so the place in quarantine still shows
                  // where the file came from and two files from different folders cannot collide.
                  actions.push_back(action(ActionType::Quarantine, bak, r.out + "/q" + bak));
                }
                const std::string journal = r.out + "/quarantine-journal.json";
                r.found.said(r.execute(sealed_plan(actions), journal), 0, {"3 succeeded"}, "execute of the quarantine");
                return journal;
              }},
             {"an inbox plan",
              [&](Road& r) {
                return planned_move(r, "inbox-plan",
                                    {"inbox-plan", "--roots", r.home + "/Downloads", "--destination-root",
                                     r.home + "/Sorted"});
              }},
             {"a structure plan with --include-review",
              [&](Road& r) {
                return planned_move(r, "structure-plan",
                                    {"structure-plan", "--include-review", "--destination-root", r.home});
              }},
         };
         // Three movers with two rollback orders make six passes, each over a newly made home and
         // out folder.
         for (const Mover& mover : movers) {
           for (const bool links_first : {true, false}) {
             const std::string order = fmt::format(" ({}, {} rolled back first)", mover.name,
                                                   links_first ? "the hard links" : "it");
             fs::remove_all(r.home);
             fs::remove_all(r.out);
             fs::create_directories(r.out);
             for (int n = 1; n <= 3; ++n) {
               // The number is part of the text, so n1 matches only n1: three pairs of duplicates,
               // and so three links rather than one group of six names.
               write_file(r.home + fmt::format("/Docs/n{} copy.txt", n), fmt::format("note {}\n", n));
               write_file(r.home + fmt::format("/Downloads/n{}.txt.bak", n), fmt::format("note {}\n", n));
             }
             const Tree before = snapshot(r.home);
             const std::string ack = r.hardlink_plan(r.out + "/links.json");
             const std::string links = r.out + "/links-journal.json";
             r.found.said(r.execute(r.out + "/links.json", ack, links), 0, {"3 succeeded"}, "execute" + order);
             const std::string other = mover.run(r);
             // Checked before the rollbacks, since the refusal below would prove nothing if the
             // mover had left the linked name where it was.
             r.found.expect(!fs::exists(r.home + "/Downloads/n1.txt.bak"), "the linked name moved" + order);
             // A move within one file system keeps the inode, so "n1 copy.txt" still counts 2
             // names although n1.txt.bak is missing. That count shows the linked name lives on
             // elsewhere.
             if (links_first) {
               // Each name moved stays where that run put it, one file with
               // the kept one, named; nothing is made in its place.
               r.found.said(r.rollback(links), 4,
                            {"0 restored, 3 not restored",
                             r.home + "/Downloads/n1.txt.bak is gone from its place, and the file this run linked it "
                                      "to (" +
                                 r.home + "/Docs/n1 copy.txt) has 2 names",
                             "roll that run back first"},
                            "rollback of the hard links" + order);
               r.found.expect(!fs::exists(r.home + "/Downloads/n1.txt.bak"), "nothing made in its place" + order);
             }
             // Undoing the later run puts the linked names back, and only then can the rollback of
             // the links split them into separate files again. This order must succeed even after
             // the links' rollback was refused once.
             r.found.said(r.rollback(other), 0, {"3 restored"}, "rollback of the other run" + order);
             r.found.said(r.rollback(links), 0, {"3 restored"}, "rollback of the hard links" + order);
             r.found.same_tree(before, r.home, "after both rollbacks" + order);
           }
         }
       }},
      {"names of one file moved across file systems, then a run that moves one of them there",
       [](Road& r) {
         const std::string root = fs::path(r.out).parent_path().string();
         for (const bool across_first : {true, false}) {
           const std::string order = across_first ? " (the move across rolled back first)" : " (the other first)";
           fs::remove_all(r.home);
           // The far side is the same mount for both passes, so what the first left under m is
           // removed along with home and out.
           fs::remove_all(r.far + "/m");
           fs::remove_all(r.out);
           fs::create_directories(r.out);
           write_file(r.home + "/a.txt", "one file, two names\n");
           fs::create_hard_link(r.home + "/a.txt", r.home + "/b.txt");
           const Tree before = snapshot(r.home);
           const auto across = sealed_plan({action(ActionType::Move, r.home + "/a.txt", r.far + "/m/a.txt"),
                                            action(ActionType::Move, r.home + "/b.txt", r.far + "/m/b.txt")},
                                           root);
           r.found.said(r.execute(across, r.out + "/across-journal.json"), 0, {"2 succeeded"}, "execute" + order);
           // This move stays on the far side, so b.txt changes its path but remains one file with
           // a.txt.
           auto later = sealed_plan({action(ActionType::Move, r.far + "/m/b.txt", r.far + "/m/later/b.txt")});
           // The second run gets a plan id of its own. The plan was already sealed with another
           // id, so it has to be sealed again after the change.
           later.plan_id = "0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";
           r.found.expect(later.seal_checksum().has_value(), "the later plan is sealed");
           r.found.said(r.execute(later, r.out + "/later-journal.json"), 0, {"1 succeeded"}, "the later move" + order);
           // The file has the names m/a.txt and m/later/b.txt. The first run's journal knows
           // m/b.txt, which is gone, so it can account for only one of the 2 names and the message
           // reports 1 more.
           if (across_first) {
             // The names come back together: the one left on the far side
             // stays with the other until that run is rolled back.
             r.found.said(r.rollback(r.out + "/across-journal.json"), 4,
                          {"0 restored, 2 not restored", r.far + "/m/a.txt has 2 names, 1 more than",
                           "roll that run back first"},
                          "rollback of the move across" + order);
             // Bringing a.txt home by itself would leave two separate files, one on each file
             // system, so both old paths must still be empty.
             r.found.expect(!fs::exists(r.home + "/a.txt") && !fs::exists(r.home + "/b.txt"),
                            "no name came back alone" + order);
           }
           // With b.txt back at m/b.txt the first journal finds both names it moved, and the retry
           // can bring them home as one file.
           r.found.said(r.rollback(r.out + "/later-journal.json"), 0, {"1 restored"}, "rollback of the later move" + order);
           r.found.said(r.rollback(r.out + "/across-journal.json"), 0, {"2 restored"},
                        "rollback of the move across" + order);
           r.found.same_tree(before, r.home, "after both rollbacks" + order);
         }
       }},
  };
  ProgramTree t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the distance to the start of the vector, so c must stay a reference
    // into cases; a copy would give a meaningless number. It keeps the folders of the roads apart
    // within the shared tree.
    const std::string base = t / ("road-" + std::to_string(&c - cases.data()));
    fs::create_directories(base + "/out");
    fs::create_directories(base + "/home");
    Road road{t, base + "/home", base + "/far", base + "/out", {}};
    // What the road adds to found stays in the child's memory, so the lines are returned as text
    // for the parent. The road in the parent remains as it was built.
    auto found = in_namespace(road.far, base + "/report", [&] {
      c.road(road);
      return road.found.lines();
    });
    // An empty result means that no namespace could be made, which differs from a road that ran
    // and reported nothing. The skip returns from the whole test, so the remaining roads are not
    // tried either.
    if (!found) GTEST_SKIP() << "no mount namespace with a tmpfs can be made here (not root, or no namespaces)";
    EXPECT_EQ(*found, "") << c.name;
  }
}

}  // namespace
