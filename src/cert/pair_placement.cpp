#include "cert/pair_placement.h"

#include <array>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/log_text.h"
#include "core/paths.h"

namespace ingress {
namespace {

constexpr std::string_view kRecordName = "record";
constexpr std::string_view kKept = "kept";
constexpr std::string_view kNone = "none";

// One half of the pair: its name (in the work folder and in the target folder), the name of the
// previous half's second name in the work folder, and whether there was a previous half.
struct Half {
  std::string name;
  std::string_view previous;
  bool kept = false;
};
using Halves = std::array<Half, 2>;

Halves halvesOf(const PairPlacement& p) {
  return {Half{.name = p.keyName, .previous = "previous-key"},
          Half{.name = p.certName, .previous = "previous-cert"}};
}

std::string recordText(const Halves& halves) {
  std::string text;
  for (const Half& h : halves) {
    text += h.name + "\n" + std::string(h.kept ? kKept : kNone) + "\n";
  }
  return text;
}

// A name within a folder that no other entry of the work folder has.
bool isHalfName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name != kRecordName && name != "previous-key" && name != "previous-cert";
}

// The halves a record names, or nullopt for a text the placement never wrote.
std::optional<Halves> parseRecord(std::string_view text, const std::string& work,
                                  const std::string& dir) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() != 4) return std::nullopt;
  Halves halves = halvesOf({.work = work,
                            .dir = dir,
                            .keyName = std::string(lines[0]),
                            .certName = std::string(lines[2])});
  for (std::size_t i = 0; i < halves.size(); ++i) {
    const std::string_view state = lines[2 * i + 1];
    if (!isHalfName(halves[i].name) || (state != kKept && state != kNone)) return std::nullopt;
    halves[i].kept = state == kKept;
  }
  if (halves[0].name == halves[1].name) return std::nullopt;
  return halves;
}

bool present(Host& host, const std::string& path) {
  return host.entryKind(path) != EntryKind::kNone;
}

// Moved into place: the new half is no longer in the work folder (the record is written only
// once both are there).
bool moved(Host& host, const std::string& work, const Half& h) {
  return !present(host, pathJoin(work, h.name));
}

// Puts back what was in place before each half that was moved: the previous half, or no file.
// Idempotent: a half already put back is left alone.
Status undo(Host& host, const std::string& work, const std::string& dir, const Halves& halves) {
  for (const Half& h : halves) {
    if (!moved(host, work, h)) continue;
    const std::string target = pathJoin(dir, h.name);
    if (h.kept) {
      if (Status back = host.renameFile(pathJoin(work, h.previous), target);
          !back && back.error().code() != ErrorCode::kNotFound) {
        return back;
      }
    } else if (Status gone = host.removeFile(target);
               !gone && gone.error().code() != ErrorCode::kNotFound) {
      return gone;
    }
  }
  return {};
}

// True when an undo had begun: a moved half whose previous state is back already.
bool undoBegun(Host& host, const std::string& work, const std::string& dir, const Halves& halves) {
  for (const Half& h : halves) {
    if (!moved(host, work, h)) continue;
    if (h.kept ? !present(host, pathJoin(work, h.previous))
               : !present(host, pathJoin(dir, h.name))) {
      return true;
    }
  }
  return false;
}

// Renames the halves still in the work folder into place; a failure is undone.
PlacedPair rollForward(Host& host, const std::string& work, const std::string& dir,
                       const Halves& halves) {
  for (const Half& h : halves) {
    if (moved(host, work, h)) continue;
    Status renamed = host.renameFile(pathJoin(work, h.name), pathJoin(dir, h.name));
    if (renamed) continue;
    if (Status undone = undo(host, work, dir, halves); !undone) {
      return {
          fail(Error::wrap(renamed.error().message() + "; putting back the previous pair failed: ",
                           undone.error())),
          false};
    }
    return {std::move(renamed), true};
  }
  // The renames reach storage with the folder; the pair is in place either way.
  if (Status synced = host.syncFile(dir); !synced) {
    logPrint("could not sync folder " + escapeControlBytes(dir) + " after placing " +
                 escapeControlBytes(pathJoin(dir, halves[1].name)) + ": " +
                 synced.error().message(),
             LogPriority::kFailure);
  }
  return {};
}

// Removes the record of a settled placement: without it the work folder holds nothing the next
// start acts on. False when it stays.
bool forgetRecord(Host& host, const std::string& work) {
  const Status removed = host.removeFile(pathJoin(work, kRecordName));
  return removed || removed.error().code() == ErrorCode::kNotFound;
}

}  // namespace

PlacedPair placeNewPair(Host& host, const PairPlacement& placement) {
  Halves halves = halvesOf(placement);
  for (Half& h : halves) {
    const std::string target = pathJoin(placement.dir, h.name);
    // A folder at the name is never replaced (the rename fails): there is nothing to keep.
    if (host.entryKind(target) == EntryKind::kDirectory) continue;
    Status linked = host.linkFile(target, pathJoin(placement.work, h.previous));
    if (!linked && linked.error().code() != ErrorCode::kNotFound) return {std::move(linked)};
    h.kept = linked.has_value();
  }
  // The second names reach storage before the record that relies on them.
  if (Status synced = host.syncFile(placement.work); !synced) return {std::move(synced)};
  if (Status recorded = host.replaceFile(pathJoin(placement.work, kRecordName), recordText(halves),
                                         0600, PriorMode::kDrop);
      !recorded) {
    return {std::move(recorded)};
  }
  PlacedPair placed = rollForward(host, placement.work, placement.dir, halves);
  if (placed.settled && !forgetRecord(host, placement.work)) placed.settled = false;
  return placed;
}

std::optional<LeftoverSettled> settlePairPlacement(Host& host, const std::string& work,
                                                   const std::string& dir) {
  const std::string recordPath = pathJoin(work, kRecordName);
  if (host.entryKind(recordPath) != EntryKind::kFile) return std::nullopt;
  const Result<std::string> text = host.readFile(recordPath);
  const std::optional<Halves> halves = text ? parseRecord(*text, work, dir) : std::nullopt;
  if (!halves) {
    return LeftoverSettled{.entry = "could not settle the self-signed pair placement recorded in " +
                                    escapeControlBytes(work) + ": " +
                                    (text ? "its record is damaged" : text.error().message()) +
                                    "; the folder stays",
                           .keep = true};
  }
  const std::string pair = escapeControlBytes(pathJoin(dir, (*halves)[0].name)) + " and " +
                           escapeControlBytes(pathJoin(dir, (*halves)[1].name));
  LeftoverSettled settled;
  if (undoBegun(host, work, dir, *halves)) {
    if (Status undone = undo(host, work, dir, *halves); !undone) {
      return LeftoverSettled{.entry = "could not put the previous self-signed pair " + pair +
                                      " back: " + undone.error().message() + "; the folder " +
                                      escapeControlBytes(work) + " stays",
                             .keep = true};
    }
    settled.entry = "put the previous self-signed pair " + pair +
                    " back: an earlier run ended while undoing a failed placement";
  } else {
    const PlacedPair placed = rollForward(host, work, dir, *halves);
    if (!placed.settled) {
      return LeftoverSettled{.entry = "could not settle the self-signed pair " + pair + ": " +
                                      placed.status.error().message() + "; the folder " +
                                      escapeControlBytes(work) + " stays",
                             .keep = true};
    }
    settled.entry = placed.status ? "finished placing the self-signed pair " + pair +
                                        ": an earlier run ended half-way"
                                  : "put the previous self-signed pair " + pair +
                                        " back: an earlier run ended half-way through placing a "
                                        "new one, and finishing failed: " +
                                        placed.status.error().message();
  }
  if (!forgetRecord(host, work)) {
    settled.entry += "; its record in " + escapeControlBytes(work) + " could not be removed";
    settled.keep = true;
  }
  return settled;
}

}  // namespace ingress
