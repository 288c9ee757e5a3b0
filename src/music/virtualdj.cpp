// The read-only catalog of a VirtualDJ folder: its playlists (M3U), history (M3U, one
// per day) and lists (.vdjfolder XML), cached in the local folder.
//
// Every list is outside input: one that is too large, cannot be parsed or holds what
// we do not read becomes a warning naming it, and the scan goes on with the next.
// Lock order: the VirtualDJ lock, then briefly the parsed cache's lock or the set of
// swept folders.

#include <expat.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "context/text.hpp"
#include "core/crypto.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/text.hpp"
#include "music/messages.hpp"
#include "music/music.hpp"
#include "music/music_internal.hpp"

namespace zdz::music {

namespace {

// This bound also keeps read_vdjfolder correct: expat takes the length as an int, and 16 MiB
// (16,777,216) fits one.
constexpr std::uint64_t kMaxListBytes = 16ull * 1024 * 1024;
// Counts the lists kept in the catalog over all three kinds; a refused or unreadable list does not
// use up a place.
constexpr std::size_t kMaxLists = 5'000;
// One total for the whole scan, not per list: the same counter is handed to each read_m3u and
// read_vdjfolder call.
constexpr std::size_t kMaxEntries = 200'000;
// The root element is depth 1, so 64 nested elements pass and the 65th stops the parse.
constexpr int kMaxXmlDepth = 64;
// Bounds the read of our own saved catalog, which holds the tracks of every list and so may be far
// larger than one list. A bigger file is reported as unreadable.
constexpr std::uint64_t kMaxCacheBytes = 512ull * 1024 * 1024;

std::string lossy(const fs::path& path) { return text::path_to_text_lossy(path); }

// The length test comes first because the subtraction would wrap for a name shorter than the
// suffix. "Party.M3U" matches ".m3u", while "a.m3u8" does not.
bool ends_with_ci(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() &&
         text::equals_ascii_case_insensitive(name.substr(name.size() - suffix.size()), suffix);
}

// The files of one kind below `folder`, without links and dot-names, sorted.
void collect_lists(files::FileOps& fs, const fs::path& folder, const std::vector<std::string_view>& suffixes,
                   std::vector<fs::path>& out, std::size_t limit) {
  // Folders still to read, used as a stack. A folder's own files are appended before anything from
  // its subfolders, and one subfolder is finished before its next sibling starts.
  std::vector<fs::path> pending{folder};
  // The limit is tested between folders, so `out` may end above it. That is wanted: with `<=` a
  // full set of 5,000 still reads on, and the caller sees the extra file it needs to know that
  // something was left out.
  while (!pending.empty() && out.size() <= limit) {
    fs::path current = std::move(pending.back());
    pending.pop_back();
    auto listed = fs.list_dir(current);
    // A folder that cannot be listed adds nothing. The scan relies on this, as it calls here for
    // all three kinds though only one of their folders has to exist.
    if (!listed) continue;
    // Pushed in reverse because the stack pops from the back: for subfolders A and B, B goes in
    // first and A is read first.
    for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
      // Skipping links keeps the walk inside the tree and free of loops.
      if (it->is_symlink || it->name.empty() || it->name.front() == '.') continue;
      if (it->is_dir) pending.push_back(current / it->name);
    }
    for (const auto& entry : *listed) {
      if (entry.is_symlink || entry.is_dir || entry.name.empty() || entry.name.front() == '.') continue;
      for (auto suffix : suffixes) {
        if (ends_with_ci(entry.name, suffix)) {
          out.push_back(current / entry.name);
          // One matching suffix is enough; without the break a name matching two would be listed
          // twice.
          break;
        }
      }
    }
  }
}

bool has_scheme(std::string_view location) {
  auto colon = location.find("://");
  if (colon == std::string_view::npos || colon < 2) return false;
  return std::all_of(location.begin(), location.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool windows_drive(std::string_view location) {
  return location.size() >= 3 && std::isalpha(static_cast<unsigned char>(location[0])) &&
         location[1] == ':' && (location[2] == '\\' || location[2] == '/');
}

// Turns one list entry into a track, for both list formats. `location` must not be empty, since
// its first character is read below; read_m3u skips empty lines and on_start returns on an empty
// path. `list_file` serves only to resolve relative locations.
VdjTrack make_track(const fs::path& list_file, std::string location, std::string artist, std::string title) {
  VdjTrack track;
  std::string path;
  bool local = true;
  // The file scheme is tested before has_scheme, which would also match it and mark the track as
  // not local.
  if (location.rfind("file://", 0) == 0) {
    std::string_view rest = std::string_view(location).substr(7);
    if (rest.rfind("localhost/", 0) == 0) rest.remove_prefix(9);
    path = context::percent_decode(rest);
  } else if (has_scheme(location)) {
    path = location;
    local = false;
  } else if (windows_drive(location) || location.front() == '/') {
    path = location;  // a drive letter is kept as it is and never resolves here
  } else {
    // Relative entries count from the folder of the list, not from the working directory.
    // Backslashes are turned first because they do not separate folders on this system: "..\a.mp3"
    // in /vdj/Playlists/x.m3u gives "/vdj/Playlists/../a.mp3".
    std::string relative = location;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    path = lossy(list_file.parent_path() / relative);
  }
  // Tested on the finished path, so it overrides every branch above: such a file gets the
  // "requires_virtualdj" source even when it lies on this disk.
  if (ends_with_ci(path, ".vdjcache")) local = false;
  if (title.empty()) {
    // The untitled track is named after its file. The copy is changed, not `path`, which keeps its
    // backslashes: "C:\Music\Intro.mp3" is titled "Intro".
    std::string name = path;
    std::replace(name.begin(), name.end(), '\\', '/');
    title = text::utf8_lossy(fs::path(name).stem().string());
  }
  // The id depends on the path alone, so it stays the same over rescans and the same file in two
  // lists has one id. Any change to how `path` is built changes the ids. It must be computed
  // before `path` is moved away below.
  track.id = "vdj:" + crypto::sha256_hex(path);
  track.virtualdj_id = track.id;
  track.title = std::move(title);
  track.artist = std::move(artist);
  track.path = std::move(path);
  track.source = local ? "local" : "requires_virtualdj";
  return track;
}

// Gives the text between the first opening tag and the next closing one. A missing tag, an
// unclosed tag and an empty value all give an empty string, which read_m3u takes as "nothing
// said".
std::string tag_value(std::string_view line, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  auto start = line.find(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  auto end = line.find(close, start);
  if (end == std::string_view::npos) return {};
  return std::string(line.substr(start, end - start));
}

// One M3U list. A line that is not UTF-8 is passed over with one warning.
void read_m3u(const fs::path& file, const std::string& bytes, VdjList& list,
              std::vector<std::string>& warnings, std::size_t& entries, bool& cut) {
  // Comment lines come before the entry they describe, so these carry over from line to line until
  // an entry takes them.
  std::string artist, title;
  bool warned = false;
  std::size_t start = 0;
  while (start < bytes.size() && !cut) {
    // Lines end in LF, CRLF or a lone CR (as old Mac tools write).
    std::size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string::npos) end = bytes.size();
    std::string_view line(bytes.data() + start, end - start);
    start = end + 1;
    // In "ab\r\ncd" the CR is at 2, so `start` is 3, and the LF found there moves it to 4. Without
    // this the LF would count as one more, empty line.
    if (end + 1 < bytes.size() && bytes[end] == '\r' && bytes[end + 1] == '\n') ++start;
    // The byte order mark has to go before the prefix tests, or a first line "#EXTINF:" would not
    // be recognised and would become a track.
    if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    line = text::trim_white_space(line);
    if (line.empty()) continue;
    if (!text::is_valid_utf8(line)) {
      if (!warned) warnings.push_back(lossy(file) + ": a line is not UTF-8 text and was passed over.");
      warned = true;
      continue;
    }
    if (line.rfind("#EXTINF:", 0) == 0) {
      auto comma = line.find(',');
      if (comma != std::string_view::npos) {
        std::string_view shown = text::trim_white_space(line.substr(comma + 1));
        // Split at the first " - " only: "#EXTINF:215,Ann - Blue - Live" gives the artist "Ann"
        // and the title "Blue - Live". Without the separator all of it is the title and the artist
        // is left alone.
        auto dash = shown.find(" - ");
        if (dash != std::string_view::npos) {
          artist = std::string(shown.substr(0, dash));
          title = std::string(shown.substr(dash + 3));
        } else {
          title = std::string(shown);
        }
      }
      continue;
    }
    if (line.rfind("#EXTVDJ:", 0) == 0) {
      // Empty values do not overwrite, so what an earlier #EXTINF line gave stays in place for
      // whatever this line lacks.
      if (auto a = tag_value(line, "artist"); !a.empty()) artist = a;
      if (auto t = tag_value(line, "title"); !t.empty()) title = t;
      continue;
    }
    if (line.front() == '#') continue;
    // Tested before adding, so exactly 200,000 entries fit and only one more sets `cut`. The
    // tracks already read stay in the list.
    if (entries == kMaxEntries) {
      warnings.push_back(lossy(file) + ": the catalog stops at 200,000 entries.");
      cut = true;
      break;
    }
    list.tracks.push_back(make_track(file, std::string(line), std::move(artist), std::move(title)));
    ++entries;
    // A moved-from string has no promised content, so both are cleared; otherwise the next entry
    // without its own comment lines could inherit this one's names.
    artist.clear();
    title.clear();
  }
}

// What the expat callbacks share during one parse. The pointers borrow from read_vdjfolder's
// arguments and own nothing; `limit` tells a full catalog, where the list is kept, from a refusal,
// where it is dropped.
struct XmlState {
  XML_Parser parser = nullptr;
  const fs::path* file = nullptr;
  VdjList* list = nullptr;
  int depth = 0;
  bool root_seen = false;
  // Worded as the rest of a sentence: read_vdjfolder puts the file name before it and a full stop
  // after it.
  std::string failure;  // why the parse stopped
  std::size_t* entries = nullptr;
  bool limit = false;
};

// Only the first reason is kept, because expat may still deliver a few callbacks after being told
// to stop. XML_FALSE makes the stop final, and XML_Parse then returns an error.
void stop(XmlState& state, std::string why) {
  if (state.failure.empty()) state.failure = std::move(why);
  XML_StopParser(state.parser, XML_FALSE);
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& state = *static_cast<XmlState*>(data);
  if (++state.depth > kMaxXmlDepth) return stop(state, "is nested too deeply");
  std::string_view element(name);
  // The first element decides whether this is a list at all; no song is looked at before it has
  // been accepted.
  if (!state.root_seen) {
    state.root_seen = true;
    if (element == "FilterFolder") return stop(state, "is a filter folder, which is not read");
    if (element != "VirtualFolder") return stop(state, "is not a VirtualDJ list");
    return;
  }
  // Other elements are ignored but still counted in `depth`, so a song is accepted at any level
  // below the root.
  if (element != "song") return;
  std::string path, artist, title;
  // Expat passes names and values in turn, ended by a null, hence the step of two.
  for (int i = 0; attributes[i] != nullptr; i += 2) {
    std::string_view key(attributes[i]);
    if (key == "path") path = attributes[i + 1];
    if (key == "artist") artist = attributes[i + 1];
    if (key == "title") title = attributes[i + 1];
  }
  if (path.empty()) return;
  if (*state.entries == kMaxEntries) {
    state.limit = true;
    return stop(state, "reaches the catalog's limit of 200,000 entries");
  }
  state.list->tracks.push_back(make_track(*state.file, std::move(path), std::move(artist), std::move(title)));
  ++*state.entries;
}

void XMLCALL on_end(void* data, const XML_Char*) { --static_cast<XmlState*>(data)->depth; }

// A document type can declare entities that expand without bound; lists never need one.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  stop(*static_cast<XmlState*>(data), "declares a document type, which is not read");
}
// Entity declarations stand inside a document type, so on_doctype refuses first; this is a second
// barrier that does not depend on it.
void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
  stop(*static_cast<XmlState*>(data), "declares an entity, which is not read");
}

// One .vdjfolder list; false when it was refused (its warning written).
bool read_vdjfolder(const fs::path& file, const std::string& bytes, VdjList& list,
                    std::vector<std::string>& warnings, std::size_t& entries, bool& cut) {
  XmlState state;
  // The named encoding overrides whatever the document declares about itself.
  state.parser = XML_ParserCreate("UTF-8");
  state.file = &file;
  state.list = &list;
  state.entries = &entries;
  XML_SetUserData(state.parser, &state);
  XML_SetElementHandler(state.parser, on_start, on_end);
  XML_SetStartDoctypeDeclHandler(state.parser, on_doctype);
  XML_SetEntityDeclHandler(state.parser, on_entity);
  XML_SetParamEntityParsing(state.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_TRUE marks this as the last piece, so a document that breaks off in the middle is an error
  // and not a shorter list.
  const bool parsed =
      XML_Parse(state.parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) != XML_STATUS_ERROR;
  std::string why = state.failure;
  // A stop from a callback also shows up as a parse error, so our own reason goes first and
  // expat's text is used only without one. It must be fetched before the parser is freed.
  if (why.empty() && !parsed)
    why = std::string("cannot be read: ") + XML_ErrorString(XML_GetErrorCode(state.parser));
  if (why.empty() && !state.root_seen) why = "is empty";
  XML_ParserFree(state.parser);
  // Running into the entry limit is no fault of the list: it is kept with the tracks read so far,
  // and `cut` ends the scan.
  if (state.limit) {
    cut = true;
    warnings.push_back(lossy(file) + " " + why + ".");
    return true;
  }
  if (!why.empty()) {
    warnings.push_back(lossy(file) + " " + why + ".");
    return false;
  }
  return true;
}

Result<fs::path> cache_file(const MusicApp& app) {
  auto local = app.local_data_dir();
  if (!local) return fail(std::string(kLocalFolderUnavailable) + local.error());
  return *local / kStateFolder / kVdjCacheFileName;
}

// Gives the parsed catalog, from memory while the file's stamp is unchanged and from disk
// otherwise. The snapshot is shared and constant, so a caller may hold it while a later save puts
// another in its place.
Result<std::shared_ptr<const detail::CatalogSnapshot>> load_catalog_snapshot(const MusicApp& app) {
  auto path = cache_file(app);
  if (!path) return fail(std::string(kVdjCacheUnreadable));
  files::FileOps& fs = app.fs();
  auto before = fs.stat(*path);
  if (before) {
    if (auto hit = app.state->catalog.find(&fs, *path, detail::FileStamp::of(*before))) return hit;
  }
  auto bytes = files::read_file(fs, *path, kMaxCacheBytes);
  if (!bytes) {
    // No file yet means that no folder was ever connected, which is an empty catalog without a
    // root and not an error.
    if (bytes.error().code == ENOENT) return std::make_shared<const detail::CatalogSnapshot>(VdjCatalog{});
    return fail(std::string(kVdjCacheUnreadable));
  }
  auto parsed = json::parse_reporting_duplicates(*bytes);
  if (!parsed) return fail(std::string(kVdjCacheUnreadable));
  std::uint64_t version = 0;
  VdjCatalog catalog;
  json::RecordReader reader(json::Source(*parsed), "VirtualDjCache");
  reader.field("version", version)
      .field("root", catalog.root)
      .field("lists", catalog.lists)
      .field("warnings", catalog.warnings);
  if (!reader.finish() || version != 1) return fail(std::string(kVdjCacheUnreadable));
  auto snapshot = std::make_shared<const detail::CatalogSnapshot>(std::move(catalog));
  auto after = fs.stat(*path);
  // The snapshot is remembered only if the stamp was the same before and after the read. Otherwise
  // content read during a change could be filed under the newer stamp and served from then on.
  if (before && after && detail::FileStamp::of(*before) == detail::FileStamp::of(*after))
    app.state->catalog.put(&fs, *path, detail::FileStamp::of(*after), snapshot);
  return std::shared_ptr<const detail::CatalogSnapshot>(std::move(snapshot));
}

// A killed save's temporaries go at the first catalog job after the start, under the
// VirtualDJ lock that every save holds.
void sweep_once(const MusicApp& app) {
  if (auto file = cache_file(app))
    detail::sweep_replace_temporaries_once(app.state->swept, app.fs(), file->parent_path(),
                                           kVdjCacheFileName);
}

Result<void> save_catalog(const MusicApp& app, const VdjCatalog& catalog) {
  auto path = cache_file(app);
  if (!path) return fail(std::string(kVdjCouldNotSave) + path.error());
  // A failure here comes before the file is touched, so the remembered snapshot still holds and is
  // not forgotten.
  if (auto made = files::create_folders(app.fs(), path->parent_path(), files::FolderSync::kSync); !made)
    return fail(kVdjCouldNotSave, made.error());
  Json file = Json::object();
  file["version"] = 1;
  const Json members = catalog.to_json();
  for (const auto& [key, value] : members.items()) file[key] = value;
  if (auto written = files::durable_replace(app.fs(), *path, json::write_pretty(file)); !written) {
    // After a failed replace it is uncertain what is on disk, so the next load must read the file
    // again.
    app.state->catalog.forget();
    return fail(kVdjCouldNotSave, written.error());
  }
  if (auto st = app.fs().stat(*path)) {
    // Stores what was just written under its new stamp, which spares the next load from parsing
    // it. Without a stamp there is nothing to compare later, so the old entry is dropped instead.
    app.state->catalog.put(&app.fs(), *path, detail::FileStamp::of(*st),
                           std::make_shared<const detail::CatalogSnapshot>(catalog));
  } else {
    app.state->catalog.forget();
  }
  return {};
}

bool is_folder(files::FileOps& fs, const fs::path& path) {
  auto st = fs.stat(path);
  return st && S_ISDIR(st->st_mode);
}

}  // namespace

PoisonableMutex& virtualdj_lock(const MusicApp& app) { return app.state->virtualdj_lock; }

detail::CatalogSnapshot::CatalogSnapshot(VdjCatalog all) : catalog(std::move(all)) {
  for (const auto& list : catalog.lists) {
    // The pointers lead into this object's own `catalog`, so they live exactly as long as the
    // snapshot. An id that occurs in several lists keeps its first track, as emplace does not
    // replace.
    for (const auto& track : list.tracks) by_id.emplace(track.id, &track);
  }
}

// ---- records ----

Result<VdjTrack> VdjTrack::read_json(const json::Source& source) {
  VdjTrack t;
  json::RecordReader reader(source, "VdjTrack");
  reader.field("id", t.id)
      .field("virtualdj_id", t.virtualdj_id)
      .field("title", t.title)
      .field("artist", t.artist)
      .field("path", t.path)
      .field("source", t.source);
  return reader.finish(t);
}

Json VdjTrack::to_json() const {
  return json::RecordWriter()
      .field("id", id)
      .field("virtualdj_id", virtualdj_id)
      .field("title", title)
      .field("artist", artist)
      .field("path", path)
      .field("source", source)
      .done();
}

Result<VdjList> VdjList::read_json(const json::Source& source) {
  VdjList l;
  json::RecordReader reader(source, "VdjList");
  reader.field("name", l.name).field("kind", l.kind).field("path", l.path).field("tracks", l.tracks);
  return reader.finish(l);
}

Json VdjList::to_json() const {
  return json::RecordWriter()
      .field("name", name)
      .field("kind", kind)
      .field("path", path)
      .field("tracks", tracks)
      .done();
}

Result<VdjCatalog> VdjCatalog::read_json(const json::Source& source) {
  VdjCatalog c;
  json::RecordReader reader(source, "VdjCatalog");
  reader.field("root", c.root).field("lists", c.lists).field("warnings", c.warnings);
  return reader.finish(c);
}

// save_catalog copies these members next to "version", and load_catalog_snapshot reads them back
// by the same names, so the names in both places have to agree.
Json VdjCatalog::to_json() const {
  return json::RecordWriter().field("root", root).field("lists", lists).field("warnings", warnings).done();
}

// ---- scanning ----

Result<VdjCatalog> scan_virtualdj_folder(files::FileOps& fs, const fs::path& chosen) {
  auto root = fs.canonical(chosen);
  if (!root || !is_folder(fs, *root)) return fail(std::string(kVdjUnavailable));
  struct Kind {
    const char* folder;
    const char* kind;
    std::vector<std::string_view> suffixes;
  };
  const std::vector<Kind> kinds = {{"MyLists", "mylist", {".vdjfolder"}},
                                   {"Playlists", "playlist", {".m3u", ".m3u8"}},
                                   {"History", "history", {".m3u"}}};
  bool any = false;
  for (const auto& kind : kinds) {
    // One of the three folders is enough. lstat looks at the entry itself, so a link does not
    // count here.
    auto st = fs.lstat(*root / kind.folder);
    any = any || (st && S_ISDIR(st->st_mode));
  }
  if (!any) return fail(std::string(kVdjNoLists));

  VdjCatalog catalog;
  catalog.root = lossy(*root);
  std::size_t entries = 0;
  bool cut = false;
  for (const auto& kind : kinds) {
    std::vector<fs::path> files;
    collect_lists(fs, *root / kind.folder, kind.suffixes, files, kMaxLists);
    for (const auto& file : files) {
      // Once `cut` is set, the remaining files of this kind and of the later kinds are passed over
      // without being read.
      if (cut) break;
      if (catalog.lists.size() == kMaxLists) {
        catalog.warnings.push_back(lossy(file) + ": the catalog stops at 5,000 lists.");
        cut = true;
        break;
      }
      auto bytes = files::read_file(fs, file, kMaxListBytes);
      if (!bytes) {
        catalog.warnings.push_back(lossy(file) +
                                   (bytes.error().code == EFBIG
                                        ? ": the list is larger than 16 MiB and was passed over."
                                        : ": cannot be read: " + bytes.error().message));
        continue;
      }
      VdjList list;
      list.name = text::utf8_lossy(file.stem().string());
      list.kind = kind.kind;
      list.path = lossy(file);
      if (kind.suffixes.front() == ".vdjfolder") {
        // A refused list is dropped whole, including tracks parsed before the fault; its warning
        // is already written. An M3U list is kept even when it has no tracks.
        if (!read_vdjfolder(file, *bytes, list, catalog.warnings, entries, cut)) continue;
      } else {
        read_m3u(file, *bytes, list, catalog.warnings, entries, cut);
      }
      catalog.lists.push_back(std::move(list));
    }
  }
  return catalog;
}

Result<VdjCatalog> load_virtualdj_catalog(const MusicApp& app) {
  auto snapshot = load_catalog_snapshot(app);
  if (!snapshot) return fail(snapshot.error());
  return (*snapshot)->catalog;
}

std::optional<fs::path> virtualdj_start_folder(const MusicApp& app) {
  if (!app.virtualdj_candidates) return std::nullopt;
  for (const auto& candidate : app.virtualdj_candidates()) {
    if (is_folder(app.fs(), candidate)) return candidate;
  }
  return std::nullopt;
}

Result<VdjCatalog> virtualdj_catalog(const MusicApp& app, bool rescan) {
  PoisonGuard guard(virtualdj_lock(app));
  if (guard.poisoned()) return fail(std::string(kVdjBusy));
  sweep_once(app);
  auto catalog = load_virtualdj_catalog(app);
  // Without a root there is nothing to rescan, so the empty catalog goes back as it is.
  if (!catalog || !rescan || !catalog->root) return catalog;
  if (!is_folder(app.fs(), *catalog->root)) return fail(std::string(kVdjUnavailable));
  // Saving comes only after a successful scan, so a folder that is gone or has lost its lists
  // leaves the saved catalog as it was.
  auto scanned = scan_virtualdj_folder(app.fs(), *catalog->root);
  if (!scanned) return scanned;
  if (auto saved = save_catalog(app, *scanned); !saved) return fail(saved.error());
  return scanned;
}

Result<VdjCatalog> connect_virtualdj_folder(const MusicApp& app, const fs::path& folder) {
  PoisonGuard guard(virtualdj_lock(app));
  if (guard.poisoned()) return fail(std::string(kVdjBusy));
  sweep_once(app);
  auto scanned = scan_virtualdj_folder(app.fs(), folder);
  if (!scanned) return scanned;
  if (auto saved = save_catalog(app, *scanned); !saved) return fail(saved.error());
  return scanned;
}

// Three kinds of answer: a path that may be played, an empty optional when the entry names no
// regular file reachable here, and an error when the id is unknown, the track needs VirtualDJ, the
// format is not supported or the file is not allowed.
Result<std::optional<std::string>> resolve_virtualdj_track(const MusicApp& app, const std::string& id) {
  fs::path file;
  {
    PoisonGuard guard(virtualdj_lock(app));
    if (guard.poisoned()) return fail(std::string(kVdjBusy));
    auto snapshot = load_catalog_snapshot(app);
    if (!snapshot) return fail(snapshot.error());
    auto entry = (*snapshot)->by_id.find(id);
    if (entry == (*snapshot)->by_id.end()) return fail(std::string(kVdjReconnect));
    const VdjTrack* found = entry->second;
    if (found->source == "requires_virtualdj") return fail(std::string(kVdjRequiresVirtualDj));
    // Drive letter paths such as "C:\Music\a.mp3" end here, as they do not start with a slash.
    if (found->path.empty() || found->path.front() != '/') return std::optional<std::string>();
    auto canonical = app.fs().canonical(found->path);
    if (!canonical) return std::optional<std::string>();
    auto st = app.fs().stat(*canonical);
    if (!st || !S_ISREG(st->st_mode)) return std::optional<std::string>();
    // The file itself decides, so a link named like music never grants another file.
    if (!has_media_extension(*canonical)) return fail(std::string(kVdjUnsupportedFormat));
    file = *canonical;
  }
  if (auto allowed = app.allow_file(file); !allowed) return fail(allowed.error());
  // The resolved path is returned, the same one that was checked and allowed, and not the text
  // from the list.
  return std::optional<std::string>(file.string());
}

}  // namespace zdz::music
