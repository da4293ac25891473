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
// verified, or recorded by what it is on its way onto the tier before it
// took its name (offload::copy_held), by what it is: a record that names
// no copy of its run's took the operator's file and holds nothing), and
// only while it is the very file put there (the device, inode, size and
// modification time the entry recorded, where it did). The journal's word
// stands where the mark's is not yet given: every file it records put
// there that the mark does not name (a run still going, between the
// settles that name its files, or killed or stopped before one: an offload
// copy from the first one placed), and every quarantine entry recorded in
// progress with the file it took (RunWord::arriving), are held as the
// mark's own. So are the names its steps leave files under for a while in
// the folder, every entry's (RunWord::passing: ".{name}.{op_id}.tmp" beside
// a quarantined file's place, an offload copy's ".vdo-{tag}.tmp"), and the
// name an entry in progress gives its source beside it as it moves it from
// another file system (RunWord::Arriving::set_aside), which a walk that
// knows the run names with it.
//
// A run is written into a mark with the digest of its journal's text as its
// seal records it and this user's signature over what the mark records of
// it (sign_hold_run): while the journal is still that text, sealed, with
// nothing pending beside it, the seal (checked against the journal's text,
// which is hashed but not parsed) bears the run out, and the journal's
// entries are not read again; a journal changed since (a run under way, a
// rollback whose change of the mark failed) is read whole. What a journal
// says is kept per journal (by the path the mark names) and read again only
// when the journal, its seal or its state log changed (by device, inode,
// size and times) or the signing key did: a rescan of a home costs, for
// every folder a run holds, a look at its journal's files and their hash,
// whatever the number of its files.
//
// Thread rules: judge_hold_run may be called from any thread (the kept
// words are under one lock); install_hold_judge is called once at start.
#pragma once

#include <string>
#include <string_view>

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

// This user's signature (hex) of a run as a mark records it
// (kit::hold_run_body), over a digest of it under a name of its own; "" when
// this user has no signing key. What the changes of a mark sign with
// (kit::HoldSigner), and judge_hold_run checks.
std::string sign_hold_run(std::string_view body);

// Sets judge_hold_run as the process's judge of marks (kit::set_hold_judge)
// and sign_hold_run as its signer (kit::set_hold_signer).
void install_hold_judge();

}  // namespace exec
