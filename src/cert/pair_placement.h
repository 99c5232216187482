// Putting a new key and certificate in place of the old pair. Two renames cannot be one step, so
// the work folder records what is under way, and whatever ends a run (an error, a kill, the
// power) the key and certificate in place belong together: the run itself, or the next start,
// finishes the placement or undoes it. No copy of a matching half is deleted before its pair is
// whole again.
//
// In the work folder (a private folder in the target folder, so every rename stays on one file
// system): the new key and certificate under their target names; "previous-key" and
// "previous-cert", second names (hard links) of the halves in place before; and "record": the
// two names and which had a previous half, written (synced) before the first rename.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/host.h"
#include "core/leftovers.h"

namespace ingress {

// Where a new pair is and where it goes: `work`/`keyName` to `dir`/`keyName`, and the same for
// `certName`.
struct PairPlacement {
  std::string work;
  std::string dir;
  std::string keyName;
  std::string certName;
};

struct PlacedPair {
  // Success: the new pair is in place. Failure: the previous pair is (or, when `settled` is
  // false, the next start puts one whole pair in place).
  Status status;
  // The work folder holds nothing the next start needs: it may go.
  bool settled = true;
};

// Keeps the previous halves, writes the record, renames the key then the certificate into
// place and syncs the target folder (a failed sync is logged; the pair is in place). A failed
// rename is undone. The record is removed once the outcome is settled; the caller removes the
// work folder when `settled`. Errors: the failed step's ("link ...", "fsync ...", "rename
// <from> <to>: ..."), with "; putting back the previous pair failed: <cause>" when the undo
// failed too.
PlacedPair placeNewPair(Host& host, const PairPlacement& placement);

// For start-up: settles the work folder `work` that a run in `dir` left behind. No record:
// nothing was placed, nullopt (the folder is a plain leftover). A record: the placement is
// finished (or, when a previous half had already been put back, or finishing fails, undone) and
// the record removed; the entry says which. keep: neither worked, or the record could not be
// removed; the folder stays for the next start.
std::optional<LeftoverSettled> settlePairPlacement(Host& host, const std::string& work,
                                                   const std::string& dir);

}  // namespace ingress
