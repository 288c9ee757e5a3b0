#pragma once
// Replays a mutation log against real stores in a temporary folder and lists, at every
// "list" line of the log, every file the stores laid down: its path, size and SHA-256.
// The stored listing of the same log is what the store's files must stay byte for byte.
//
// Every store of a replay runs on one manual clock that only the log moves, so the
// backups' once-a-minute rotation falls on the same passes in every run; every folder
// the stores own is listed: flat files and both backups, global files, index files and
// their backups, generation files, the layout marker, the migration's backup copy and
// the storage identity.
// What the listing leaves out, and why:
//   - `.locks` folders: empty lock files, no data, created on demand.
//   - modification times: the clock of the machine, not of the store.
// What it rewrites before hashing: every canonical UUID, in names and in contents. They
// are random by design (generation files, staged names, the migration's backup folder,
// the storage identity), so no two runs agree on them. A generation's UUID becomes a
// token made from the SHA-256 of its own file, so an index file still names exactly the
// partitions it named; every other UUID becomes one fixed token. UUIDs are fixed-width,
// so the listed sizes are the real sizes. Replies name the temporary folder "$DATA".
//
// The log: one JSON array a line, blank lines and lines starting with '#' skipped.
//   ["open", S, "flat"|"partitioned"]     a store S over <tmp>/S/local-first(-v2)
//   ["put", S, Class, durable, [rows]]
//   ["patch", S, Class, durable, id, {patch}]
//   ["cpatch", S, Class, durable, {where}, {patch}]
//   ["delete", S, Class, [ids]]
//   ["clear", S, Class]
//   ["pass", S, force]                    one writer pass
//   ["live", S, show|null]                the live show of S
//   ["tick", ms]                          moves the one clock of every store
//   ["flush", S]                          the final flush, then S is closed
//   ["migrate", S]                        splits the closed flat store S and opens the result
//   ["list"]                              the listing of every store folder
// Every mutation, pass and migration also lists its outcome (a reply line), so what the
// store answered is compared as well.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "store/store.hpp"
#include "support/files.hpp"

namespace zdz::store::golden {

namespace fs = std::filesystem;

using Scopes = std::map<std::string, int>;

// What differs between the trees the log is replayed on: how stores are made.
struct StoreMaker {
  std::function<StorePtr(const fs::path& root, const StoreEnv& env)> flat;
  std::function<StorePtr(const fs::path& root, const Scopes& scopes, const StoreEnv& env)> partitioned;
  // Splits the flat store folder and answers the partitioned folder.
  std::function<Result<fs::path>(const fs::path& flat, const Scopes& scopes, const StoreEnv& env)> split;
  std::function<void(EntityStore& store, std::optional<std::string> show)> set_live;
};

class QuietSink : public EventSink {
 public:
  Result<void> emit_to_all(std::string_view, const Json&) override { return {}; }
};

// A canonical (lower-case, hyphenated) UUID starts at `pos`.
inline bool uuid_at(std::string_view text, std::size_t pos) {
  if (text.size() < pos + 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[pos + i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

inline std::string replace_uuids(std::string_view text,
                                 const std::map<std::string, std::string>& generations) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!uuid_at(text, i)) {
      out += text[i++];
      continue;
    }
    auto known = generations.find(std::string(text.substr(i, 36)));
    out += known != generations.end() ? known->second : std::string("uuid");
    i += 36;
  }
  return out;
}

// "<Class>.<uuid>.json" directly below "global" or a show folder below "shows".
inline std::optional<std::string> generation_uuid(const fs::path& relative) {
  std::vector<std::string> parts;
  for (const auto& p : relative) parts.push_back(p.string());
  const bool in_partition_folder = (parts.size() >= 2 && parts[parts.size() - 2] == "global") ||
                                   (parts.size() >= 3 && parts[parts.size() - 3] == "shows");
  if (!in_partition_folder) return std::nullopt;
  const std::string& file = parts.back();
  const std::size_t dot = file.find('.');
  if (dot == std::string::npos || dot == 0 || file.size() != dot + 1 + 36 + 5 || !file.ends_with(".json") ||
      !uuid_at(file, dot + 1))
    return std::nullopt;
  return file.substr(dot + 1, 36);
}

// The listing lines of every entry below `folder`, named `label/<relative path>`.
inline std::vector<std::string> list_folder(const fs::path& folder, const std::string& label,
                                            const std::string& step) {
  std::vector<fs::path> entries;
  if (fs::exists(folder)) {
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".locks") {
        it.disable_recursion_pending();
        continue;
      }
      entries.push_back(fs::relative(it->path(), folder));
    }
  }
  std::map<std::string, std::string> generations;
  for (const auto& rel : entries)
    if (auto id = generation_uuid(rel); id && fs::is_regular_file(folder / rel))
      generations[*id] = "gen-" + crypto::sha256_hex(test_support::slurp(folder / rel)).substr(0, 28);
  std::multiset<std::string> lines;
  for (const auto& rel : entries) {
    const fs::path full = folder / rel;
    const std::string name = label + "/" + replace_uuids(rel.generic_string(), generations);
    if (fs::is_symlink(full)) {
      lines.insert("link " + step + " " + name);
    } else if (fs::is_directory(full)) {
      lines.insert("dir " + step + " " + name);
    } else {
      const std::string bytes = test_support::slurp(full);
      lines.insert("file " + step + " " + name + " " + std::to_string(bytes.size()) + " " +
                   crypto::sha256_hex(replace_uuids(bytes, generations)));
    }
  }
  return {lines.begin(), lines.end()};
}

class Replay {
 public:
  Replay(fs::path base, StoreMaker maker, Scopes scopes)
      : base_(std::move(base)),
        maker_(std::move(maker)),
        scopes_(std::move(scopes)),
        clock_(1'700'000'000'000) {
    env_.clock = &clock_;
  }

  // Every listing and reply line, in log order; a line of the log that cannot be run
  // throws with its number.
  std::vector<std::string> run(const std::string& log) {
    std::size_t number = 0;
    std::size_t start = 0;
    while (start <= log.size()) {
      std::size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(start, end - start);
      start = end + 1;
      ++number;
      if (line.empty() || line[0] == '#') continue;
      auto parsed = json::parse(line);
      if (!parsed || !parsed->is_array() || parsed->empty())
        throw std::runtime_error("log line " + std::to_string(number) + " is no JSON array");
      step(std::to_string(number), *parsed);
    }
    return out_;
  }

 private:
  struct Open {
    StorePtr store;
    fs::path root;
  };

  fs::path data_folder(const std::string& name) const { return base_ / name; }

  EntityStore& store(const Json& name) {
    auto it = open_.find(name.get<std::string>());
    if (it == open_.end() || !it->second.store) throw std::runtime_error("store not open: " + name.dump());
    return *it->second.store;
  }

  // The temporary folder's path, wherever a reply names it, reads as "$DATA".
  void reply(const std::string& step, const Result<Json>& outcome) {
    std::string text = outcome ? "ok " + outcome->dump() : "error " + outcome.error();
    const std::string base = base_.string();
    for (std::size_t at = text.find(base); at != std::string::npos; at = text.find(base, at))
      text.replace(at, base.size(), "$DATA");
    out_.push_back("reply " + step + " " + text);
  }

  void mutate(const std::string& step, const Json& cmd, EntityMutation mutation, bool durable) {
    auto r = apply_entity_mutation(store(cmd[1]), cmd[2].get<std::string>(), std::move(mutation), durable,
                                   std::nullopt, sink_);
    if (r) {
      reply(step, Json::array({r->value, r->revision, r->durable}));
    } else {
      reply(step, tl::unexpected(r.error()));
    }
  }

  static Json health_fields(const StoreHealth& h) {
    return Json::array(
        {h.pending_entities, h.last_error ? Json(*h.last_error) : Json(), h.consecutive_failures});
  }

  void step(const std::string& step, const Json& cmd) {
    const std::string op = cmd[0].get<std::string>();
    if (op == "open") {
      const std::string name = cmd[1].get<std::string>();
      if (cmd[2] == "flat") {
        fs::path root = data_folder(name) / "local-first";
        fs::create_directories(root);
        open_[name] = {maker_.flat(root, env_), root};
      } else {
        fs::path root = data_folder(name) / "local-first-v2";
        fs::create_directories(root / "global");
        fs::create_directories(root / "index");
        open_[name] = {maker_.partitioned(root, scopes_, env_), root};
      }
    } else if (op == "put") {
      PutRecords p;
      for (const auto& r : cmd[4]) p.records.push_back(r);
      mutate(step, cmd, std::move(p), cmd[3].get<bool>());
    } else if (op == "patch") {
      mutate(step, cmd, PatchRow{cmd[4].get<std::string>(), cmd[5]}, cmd[3].get<bool>());
    } else if (op == "cpatch") {
      mutate(step, cmd, ComparePatchRows{cmd[4], cmd[5]}, cmd[3].get<bool>());
    } else if (op == "delete") {
      DeleteRows d;
      for (const auto& id : cmd[3]) d.ids.push_back(id.get<std::string>());
      mutate(step, cmd, std::move(d), false);
    } else if (op == "clear") {
      mutate(step, cmd, ClearRows{}, false);
    } else if (op == "pass") {
      auto h = writer_pass(store(cmd[1]), cmd[2].get<bool>());
      reply(step, h ? Result<Json>(health_fields(*h)) : tl::unexpected(h.error()));
    } else if (op == "live") {
      maker_.set_live(store(cmd[1]), cmd[2].is_null()
                                         ? std::nullopt
                                         : std::optional<std::string>(cmd[2].get<std::string>()));
    } else if (op == "tick") {
      clock_.advance(std::chrono::milliseconds(cmd[1].get<std::int64_t>()));
    } else if (op == "flush") {
      auto h = run_store_writer(store(cmd[1]));
      reply(step, h ? Result<Json>(health_fields(*h)) : tl::unexpected(h.error()));
      open_[cmd[1].get<std::string>()].store.reset();
    } else if (op == "migrate") {
      const std::string name = cmd[1].get<std::string>();
      auto root = maker_.split(open_.at(name).root, scopes_, env_);
      reply(step, root ? Result<Json>(root->filename().string()) : tl::unexpected(root.error()));
      if (root) open_[name] = {maker_.partitioned(*root, scopes_, env_), *root};
    } else if (op == "list") {
      std::set<std::string> folders;
      for (const auto& entry : fs::directory_iterator(base_))
        folders.insert(entry.path().filename().string());
      for (const auto& folder : folders) {
        auto lines = list_folder(base_ / folder, folder, step);
        out_.insert(out_.end(), lines.begin(), lines.end());
      }
    } else {
      throw std::runtime_error("unknown log command at line " + step);
    }
  }

  fs::path base_;
  StoreMaker maker_;
  Scopes scopes_;
  ManualClock clock_;
  StoreEnv env_;
  QuietSink sink_;
  std::map<std::string, Open> open_;
  std::vector<std::string> out_;
};

}  // namespace zdz::store::golden
