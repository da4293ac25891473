// The judge of the marks the runs write into the folders they hold files
// in (kit/hold_mark.h): a run a mark names holds a file only on the word of
// its own journal. The judge believes a run when its journal (the path the
// mark names) is a regular file of the user running the command, sealed
// ("{journal}.sig", this user's too), and the seal and every line of its
// state log verify under this user's signing key (the one reader of a
// journal, BasicJournalStore::open, read-only); when the seal binds it to a
// run of the mark's kind (quarantine or offload) and plan, whose folder (its
// root) is this very folder; and when it records every file the mark names
// for the run as put there by that run: a quarantine entry of the plan
// whose target is that file, an offload record whose destination is. Of a
// run it believes, a file is held while its entry says it is there (a
// quarantine entry complete and not purged; an offload copy copied or
// verified), and only while it is the very file put there (the device and
// inode the entry recorded, where it did).
//
// What a journal says is kept per journal (by the path the mark names) and
// read again only when the journal, its seal or its state log changed (by
// device, inode, size and times) or the signing key did: a rescan of a home
// reads each journal once, whatever the number of its files, and every
// folder a run holds costs one look at its journal's files.
//
// Thread rules: judge_hold_run may be called from any thread (the kept
// words are under one lock); install_hold_judge is called once at start.
#pragma once

#include "kit/hold_mark.h"

namespace exec {

// The judgement of one run a mark names (kit::HoldJudge). The doubts name
// the journal: "journal {J} is not there", "journal {J} belongs to user
// {uid}, not to this user ({uid})", "journal {J} has no seal {J}.sig",
// "journal {J}: {the reader's refusal}", "journal {J} is the journal of a
// {kind} run, not of a {kind}", "journal {J} is of plan {P}, not of plan {Q}
// that the mark names", "journal {J} puts its files in {root}, not in this
// folder", "journal {J} records no {kind} of {file} by its run", "this user's
// signing key cannot verify journal {J}: {why}".
kit::RunWord judge_hold_run(const kit::HoldRun& run, const kit::MarkedFolder& folder);

// Sets judge_hold_run as the process's judge of marks (kit::set_hold_judge).
void install_hold_judge();

}  // namespace exec
