/*
 * Checks how the embedded front end is looked up and served to the page, and which content
 * security policy goes with it. Most tests share one table of fixture files: serve_app_path turns
 * a request path into a key, its bytes, a type and, for a page, a policy, and app_scheme_response
 * wraps that into a status and headers for a whole address. The expected policies are built by
 * hand as the configured sources, then the nonces, then the script hashes, and are compared in
 * that order. Damaged tables are edited copies of the fixture's file list. The last test leaves
 * the fixture and checks the program's own tables and settings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zdz::context;
using test::directive;
using test::directives;
using test::sha256_source;

// The five sources script-src has before anything is added for a page. Expected lists start with
// these in this order, and lists are compared element by element, so a change of order in the
// policy fails too.
const std::vector<std::string> kConfiguredScriptSrc = {"'self'", "'wasm-unsafe-eval'", "'unsafe-inline'",
                                                       "https://www.youtube.com", "https://s.ytimg.com"};

// Built on first use and shared by the tests that follow, so nothing may depend on altering it.
// Tests that need a different table construct their own EmbeddedAssets.
const EmbeddedAssets& fixture() {
  static const EmbeddedAssets assets(fixture_frontend_tables());
  return assets;
}

// A missing header gives a text of its own, so it cannot be mistaken for one that is present but
// empty. The name must match in letter case.
std::string header(const zdz::desktop::SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

TEST(EmbeddedFrontEnd, EveryFileOfTheFolderComesBackWithItsBytes) {
  std::set<std::string> keys_on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(ZDZ_TEST_FIXTURE_DIR)) {
    if (!entry.is_regular_file()) continue;
    // Keys start with a slash and use forward slashes on any platform, which generic_string
    // ensures.
    std::string key = "/" + fs::relative(entry.path(), ZDZ_TEST_FIXTURE_DIR).generic_string();
    keys_on_disk.insert(key);
    auto bytes = fixture().get(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, test::read_bytes(entry.path())) << key;
  }
  // The loop shows that each file on disk is in the table. Equal counts then rule out an entry
  // with no file behind it.
  EXPECT_EQ(fixture().size(), keys_on_disk.size());
  // A lookup by key is exact: letter case and the leading slash count, and a folder is no entry.
  // The more lenient rules belong to serve_app_path.
  EXPECT_FALSE(fixture().get("/Index.html"));
  EXPECT_FALSE(fixture().get("index.html"));
  EXPECT_FALSE(fixture().get("/assets"));
}

TEST(EmbeddedFrontEnd, HashesEveryScriptFileAndEveryInlineScriptOfEachPage) {
  // Dereferences the lookup directly, so the key must be a file of the fixture.
  auto file_hash = [](const char* key) { return sha256_source(*fixture().get(key)); };
  // Table order: the keys in byte order.
  const std::vector<std::string> globals = {file_hash("/assets/main-abc123.js"),
                                            file_hash("/assets/worker-def456.mjs"),
                                            file_hash("/draw-machine.js"), file_hash("/sw.js")};
  EXPECT_EQ(std::vector<std::string>(fixture().global_script_hashes().begin(),
                                     fixture().global_script_hashes().end()),
            globals);

  // A page's list is the global hashes first, then those of its own inline scripts in the order
  // they appear.
  auto with_globals = [&](std::vector<std::string> own) {
    std::vector<std::string> all = globals;
    all.insert(all.end(), own.begin(), own.end());
    return all;
  };
  auto hashes_of = [&](const char* key) {
    auto list = fixture().script_hashes(key);
    return std::vector<std::string>(list.begin(), list.end());
  };
  // A commented-out script is no script, a repeated one counts once, an upper-case tag
  // counts, and line ends are hashed as the browser's parser leaves them (CR LF as LF).
  EXPECT_EQ(hashes_of("/index.html"),
            with_globals({sha256_source("window.one = 1;"), sha256_source("\nwindow.two = 2;\n")}));
  EXPECT_EQ(hashes_of("/storage-recovery.html"), with_globals({sha256_source("window.recovery = \"ok\";")}));
  EXPECT_EQ(hashes_of("/draw-machine.html"), globals);
  EXPECT_EQ(hashes_of("/youtube-player.html"), globals);
  // A page that does not exist has no scripts of its own but still gets the global hashes, not an
  // empty list.
  EXPECT_EQ(hashes_of("/no-such-page.html"), globals);
  for (const auto& h : globals) {
    // A quote, sha256- with 7 characters, 44 characters of base64 for 32 bytes, and a closing
    // quote: 1 + 7 + 44 + 1 = 53. Base64 of 32 bytes ends in one equals sign, hence the ending
    // checked next.
    EXPECT_EQ(h.size(), 53u);
    EXPECT_EQ(h.substr(h.size() - 2), "='");
  }
}

TEST(AppScheme, ResolvesRequestPathsToKeysWithTheFallBacks) {
  struct Case {
    std::string path;
    std::string key;
  };
  // A path that is no key is tried with .html, then as a folder with index.html: /draw-machine
  // finds its page the first way and /games/unscramble the second. What is left falls back to
  // /index.html, so the front end can handle its own routes. Empty and single-dot segments drop
  // out, a backslash counts as a slash, and escapes are decoded before the path is split, so %2F
  // separates and %2E%2E is treated as two dots.
  const std::vector<Case> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"//", "/index.html"},
      {"/index", "/index.html"},
      {"/index.html", "/index.html"},
      {"/draw-machine", "/draw-machine.html"},
      {"/guide/QUICK-START", "/guide/QUICK-START.html"},
      {"/games/unscramble", "/games/unscramble/index.html"},
      {"/games/unscramble/", "/games/unscramble/index.html"},
      {"/fonts/fonts.css", "/fonts/fonts.css"},
      {"/fonts/./fonts.css", "/fonts/fonts.css"},
      {"//fonts//fonts.css", "/fonts/fonts.css"},
      {"/fonts\\fonts.css", "/fonts/fonts.css"},
      {"/assets/broadcast%2Fstage-bg.png", "/assets/broadcast/stage-bg.png"},
      {"/samples/quiz%20one.csv", "/samples/quiz one.csv"},
      {"/%66onts/fonts.css", "/fonts/fonts.css"},
      // Routes of the front end that are no file.
      {"/producer", "/index.html"},
      {"/producer/panel/hopper", "/index.html"},
      // Letter case matters.
      {"/Index.html", "/index.html"},
      {"/Draw-machine.html", "/index.html"},
      // ".." never reaches the file it names, encoded or not.
      {"/../draw-machine.html", "/index.html"},
      {"/games/../draw-machine.html", "/index.html"},
      {"/%2E%2E/draw-machine.html", "/index.html"},
      {"/games/unscramble/..", "/index.html"},
      // Bytes that are no UTF-8 and escapes that are no escapes.
      {"/%FF%FE", "/index.html"},
      {"/fonts/fonts.css%", "/index.html"},
      {"/%zz", "/index.html"},
  };
  for (const auto& c : cases) {
    auto served = serve_app_path(fixture(), content_security_policy(), c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    // The bytes must be those of the key that was found, not just its name. This holds for the
    // pages listed because none has a nonce to fill in; /youtube-player.html, whose text changes
    // with each serving, is not among them.
    EXPECT_EQ(served->bytes, *fixture().get(c.key)) << c.path;
  }
}

TEST(AppScheme, EveryPageCarriesThePolicyWithAllGlobalHashesThenItsOwnAndNothingElse) {
  // /youtube-player.html is left out, since its policy also carries nonces that differ each time.
  // It has a test of its own below.
  const std::vector<std::string> pages = {"/index.html", "/draw-machine.html", "/storage-recovery.html",
                                          "/games/unscramble/index.html", "/guide/QUICK-START.html"};
  const auto configured = directives(content_security_policy());
  for (const auto& page : pages) {
    auto served = serve_app_path(fixture(), content_security_policy(), page);
    // Checks the asset before its policy, as both may be empty and the lines below dereference
    // both.
    ASSERT_TRUE(served && served->policy) << page;
    EXPECT_EQ(served->content_type, "text/html; charset=utf-8");
    std::vector<std::string> expected = kConfiguredScriptSrc;
    // script_hashes already puts the global hashes before the page's own, so appending its list
    // gives the full expected order.
    for (auto h : fixture().script_hashes(page)) expected.emplace_back(h);
    EXPECT_EQ(directive(*served->policy, "script-src"), expected) << page;
    // Every other directive stays as configured.
    auto served_directives = directives(*served->policy);
    // The loop below pairs the directives by position. The equal count keeps the index in range
    // and shows that none was added or lost.
    ASSERT_EQ(served_directives.size(), configured.size());
    for (std::size_t i = 0; i < configured.size(); ++i) {
      if (configured[i].front() == "script-src") continue;
      EXPECT_EQ(served_directives[i], configured[i]) << page;
    }
  }
  // index.html has two inline scripts of its own beyond the four global hashes.
  auto index = serve_app_path(fixture(), content_security_policy(), "/");
  // 5 configured, 4 global and 2 inline make 11 sources. The draw machine page has no inline
  // script and stays at 9.
  EXPECT_EQ(directive(*index->policy, "script-src").size(), kConfiguredScriptSrc.size() + 4 + 2);
  auto draw = serve_app_path(fixture(), content_security_policy(), "/draw-machine.html");
  EXPECT_EQ(directive(*draw->policy, "script-src").size(), kConfiguredScriptSrc.size() + 4);
}

TEST(AppScheme, OtherFilesGoWithoutPolicyAndWithTheirType) {
  struct Case {
    std::string path;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/fonts/fonts.css", "text/css; charset=utf-8"},
      {"/sw.js", "text/javascript; charset=utf-8"},
      {"/assets/worker-def456.mjs", "text/javascript; charset=utf-8"},
      {"/assets/broadcast/stage-bg.png", "image/png"},
      {"/samples/quiz one.csv", "text/csv; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto served = serve_app_path(fixture(), content_security_policy(), c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
    // The policy goes with pages. A script, style sheet, image or data file has none of its own.
    EXPECT_FALSE(served->policy) << c.path;
  }
}

TEST(SecurityPolicy, ConfiguredTextHasItsDirectivesInOrderAnd626Characters) {
  // The configured 588 characters and the loopback media server, in img-src and media-src.
  EXPECT_EQ(content_security_policy().size(), 588u + 2 * (kLoopbackMediaSource.size() + 1));
  const std::vector<std::string> media = {
      "'self'", "asset:", "http://asset.localhost", "http://127.0.0.1:*", "https:", "data:", "blob:"};
  EXPECT_EQ(directive(content_security_policy(), "img-src"), media);
  EXPECT_EQ(directive(content_security_policy(), "media-src"), media);
  std::vector<std::string> names;
  for (const auto& d : directives(content_security_policy())) names.push_back(d.front());
  // Compared as an ordered list, so a directive that is added, dropped or moved fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "connect-src",
                                             "img-src", "media-src", "font-src", "frame-src", "worker-src",
                                             "object-src", "base-uri"}));
  EXPECT_EQ(directive(content_security_policy(), "script-src"), kConfiguredScriptSrc);
  // Frames may come from the workshop scheme; scripts may not fetch from it.
  auto frame = directive(content_security_policy(), "frame-src");
  auto connect = directive(content_security_policy(), "connect-src");
  EXPECT_NE(std::find(frame.begin(), frame.end(), "cvworkshop:"), frame.end());
  EXPECT_EQ(std::find(connect.begin(), connect.end(), "cvworkshop:"), connect.end());
}

TEST(SecurityPolicy, EachServingGivesFreshNoncesAndTheSameHashes) {
  auto first = serve_app_path(fixture(), content_security_policy(), "/youtube-player.html");
  auto second = serve_app_path(fixture(), content_security_policy(), "/youtube-player.html");
  ASSERT_TRUE(first && second);
  // Collects the values of the nonce attributes in text order. The values are copied out, because
  // text is a view into the bytes of served.
  auto nonces_of = [](const ServedAsset& served) {
    std::vector<std::string> nonces;
    std::string_view text = served.bytes;
    for (std::size_t at = text.find("nonce=\""); at != std::string_view::npos;
         at = text.find("nonce=\"", at + 1)) {
      // Skips the seven characters of the attribute name, the equals sign and the opening quote.
      // The value runs up to the next quote.
      std::size_t start = at + 7;
      nonces.emplace_back(text.substr(start, text.find('"', start) - start));
    }
    return nonces;
  };
  auto page_nonces = nonces_of(*first);  // style, script, script in text order
  ASSERT_EQ(page_nonces.size(), 3u);
  // A placeholder left in the page would mean an element whose nonce is not in the policy, which
  // the browser would then block.
  EXPECT_EQ(first->bytes.find("__ZDZ_"), std::string::npos);
  for (const auto& n : page_nonces) {
    EXPECT_FALSE(n.empty());
    EXPECT_EQ(n.find_first_not_of("0123456789"), std::string::npos) << n;
  }
  // After the configured sources come the two script nonces in text order, then the global hashes.
  // This page has no hash of its own.
  std::vector<std::string> script_src = kConfiguredScriptSrc;
  script_src.push_back("'nonce-" + page_nonces[1] + "'");
  script_src.push_back("'nonce-" + page_nonces[2] + "'");
  for (auto h : fixture().global_script_hashes()) script_src.emplace_back(h);
  EXPECT_EQ(directive(*first->policy, "script-src"), script_src);
  // The style nonce is the first of the page and goes into style-src alone. The script nonces must
  // not show up here.
  EXPECT_EQ(directive(*first->policy, "style-src"),
            (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + page_nonces[0] + "'"}));

  // A nonce that came back on the next serving could be known in advance, which would defeat its
  // purpose.
  EXPECT_NE(nonces_of(*second), page_nonces);
  auto without_nonces = [](std::vector<std::string> sources) {
    std::erase_if(sources, [](const std::string& s) { return s.rfind("'nonce-", 0) == 0; });
    return sources;
  };
  // With the nonces taken out, the two servings must agree source by source: the hashes depend on
  // the files alone.
  EXPECT_EQ(without_nonces(directive(*second->policy, "script-src")),
            without_nonces(directive(*first->policy, "script-src")));
}

TEST(SecurityPolicy, CreatesScriptSrcWithSelfWhenThePolicyHasNone) {
  const std::string_view hashes[] = {"'sha256-a'", "'sha256-b'"};
  auto page = apply_page_policy("default-src 'none'", "<p>__ZDZ_SCRIPT_NONCE__</p>", hashes);
  // Cuts the nonce out of the paragraph: 3 characters of opening tag in front, and 3 + 4 = 7
  // characters of tags in all.
  auto nonce = page.text.substr(3, page.text.size() - 7);
  // Without a script-src the browser would apply default-src 'none' to scripts. The new directive
  // starts with 'self', and the nonce comes before the hashes, as for the real pages.
  EXPECT_EQ(page.policy, "default-src 'none'; script-src 'self' 'nonce-" + nonce + "' 'sha256-a' 'sha256-b'");
  // Nothing to add: the policy stays as it was, in its written form.
  EXPECT_EQ(apply_page_policy("  img-src   'self' ;; font-src data:", "", {}).policy,
            "img-src 'self'; font-src data:");
}

TEST(AppScheme, HandlerAnswersWithHeadersAndIgnoresQueryAndFragment) {
  AppContext context = *generated_context(fixture_frontend_tables());
  zdz::desktop::SchemeRequest request;
  // If the query or fragment stayed in the path, no file would match and the answer would fall
  // back to the index page instead of the script.
  request.uri = "zdz://localhost/sw.js?v=2#top";
  auto script = app_scheme_response(context, request);
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, *fixture().get("/sw.js"));
  EXPECT_EQ(header(script, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(header(script, "Content-Security-Policy"), "<absent>");

  // The second form of address, with the scheme as part of the host name, must lead to the same
  // lookup. The path is a route and no file, so the index page comes with its policy: 5 + 4 + 2
  // sources.
  request.uri = "http://zdz.localhost/producer/panel/hopper?sessionId=1";
  auto route = app_scheme_response(context, request);
  EXPECT_EQ(route.status, 200);
  EXPECT_EQ(route.body, *fixture().get("/index.html"));
  EXPECT_EQ(directive(header(route, "Content-Security-Policy"), "script-src").size(),
            kConfiguredScriptSrc.size() + 6);

  // With no slash after the host the path is empty, which also means the index page.
  request.uri = "http://zdz.localhost";
  EXPECT_EQ(app_scheme_response(context, request).body, *fixture().get("/index.html"));
}

TEST(AppScheme, FailsOnlyForATableWithoutIndexHtml) {
  EmbeddedTables tables = fixture_frontend_tables();
  std::vector<EmbeddedFile> files(tables.files.begin(), tables.files.end());
  // Takes the index page out of a copy of the list, which leaves the fallback without a target.
  std::erase_if(files, [](const EmbeddedFile& f) { return f.key == "/index.html"; });
  tables.files = files;
  EmbeddedAssets without_index(tables);
  // A path that names a file does not need the fallback and is still served.
  EXPECT_TRUE(serve_app_path(without_index, content_security_policy(), "/fonts/fonts.css"));
  auto missing = serve_app_path(without_index, content_security_policy(), "/producer");
  ASSERT_FALSE(missing);
  // The error names the path that was asked for, not /index.html, the key that could not be found
  // in the end.
  EXPECT_EQ(missing.error(), "No embedded file for /producer");
}

TEST(AppScheme, CorruptBytesAreNoFile) {
  EmbeddedTables tables = fixture_frontend_tables();
  std::vector<EmbeddedFile> files(tables.files.begin(), tables.files.end());
  for (auto& f : files) {
    if (f.key == "/sw.js") f.size += 1;  // the bytes no longer decompress to the recorded size
    // An offset equal to the blob's size is the first one outside it, so no byte of the file can
    // be read.
    if (f.key == "/fonts/fonts.css") f.offset = tables.blob_size;  // past the blob
  }
  tables.files = files;
  EmbeddedAssets broken(tables);
  // A damaged entry reads as absent, with neither partial bytes nor a failure of the whole table.
  // The intact script below still comes back.
  EXPECT_FALSE(broken.get("/sw.js"));
  EXPECT_FALSE(broken.get("/fonts/fonts.css"));
  EXPECT_TRUE(broken.get("/draw-machine.js"));
}

// The program's own front end, as this build embeds it.
TEST(ProgramContext, ServesTheEmbeddedIndexPageAndCarriesThePageScripts) {
  auto built = create_generated_context(embedded_frontend_tables());
  ASSERT_TRUE(built) << built.error();
  AppContext& context = *built;
  zdz::desktop::SchemeRequest request;
  request.uri = "zdz://localhost/";
  auto response = app_scheme_response(context, request);
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.body, test::read_bytes(fs::path(ZDZ_TEST_FRONTEND_DIR) / "index.html"));
  EXPECT_EQ(header(response, "Content-Type"), "text/html; charset=utf-8");
  auto script_src = directive(header(response, "Content-Security-Policy"), "script-src");
  auto expected = context.assets->script_hashes("/index.html");
  // Guards the iterator arithmetic below, which steps over the configured sources and needs at
  // least that many entries.
  ASSERT_GE(script_src.size(), kConfiguredScriptSrc.size());
  // What follows the configured sources must be exactly the page's hashes. A nonce among them
  // would fail the comparison.
  EXPECT_EQ(std::vector<std::string>(script_src.begin() + kConfiguredScriptSrc.size(), script_src.end()),
            std::vector<std::string>(expected.begin(), expected.end()));
  EXPECT_TRUE(context.assets->contains("/storage-recovery.html"));

  // Stops the test before the loop indexes three scripts. The scripts are compared by position, so
  // their order counts as well as their text.
  ASSERT_EQ(context.page_global_scripts.size(), 3u);
  const char* files[] = {"core.js", "dialog.js", "opener.js"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(context.page_global_scripts[i], test::read_bytes(fs::path(ZDZ_TEST_PAGE_API_DIR) / files[i]))
        << files[i];
  }
  EXPECT_EQ(context.default_window_icon.width, 16u);
  EXPECT_EQ(context.default_window_icon.height, 16u);
  // Four bytes for each pixel: 16 * 16 * 4 = 1024.
  EXPECT_EQ(context.default_window_icon.rgba.size(), 1024u);
  EXPECT_FALSE(context.app_icon);
  EXPECT_EQ(context.security.content_security_policy, content_security_policy());
  EXPECT_EQ(context.security.asset_scope, std::vector<std::string>{"$DOCUMENT/Zideruduzu/**/*"});
  // A fixed count, so that a command cannot join or leave the allowed ones unnoticed. Whoever
  // changes the list on purpose changes this number with it, and the same goes for the version
  // below.
  EXPECT_EQ(context.access_table.allowed().size(), 92u);
  EXPECT_EQ(context.config.identifier, "com.zideruduzu.desktop");
  ASSERT_EQ(context.config.app.windows.size(), 1u);
  EXPECT_EQ(context.config.app.windows[0].label, "main");
  EXPECT_EQ(context.package_info.version, (SemanticVersion{0, 2, 496, {}, {}}));
}

}  // namespace
