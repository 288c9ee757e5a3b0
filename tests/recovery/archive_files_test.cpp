// The archive transaction files: canonical bytes and digests, the transaction id, the
// reading rules of the four records and the receipt checks of an archive folder.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <initializer_list>

#include "archive_desk.hpp"
#include "core/crypto.hpp"
#include "recovery/messages.hpp"

namespace zdz::recovery {
namespace {

using testing::must;
using testing::parse_or_die;
using testing::put;
using testing::slurp;
using testing::TempDir;

using testing::library_of;

// Builds the record the digest and receipt tests share: version 1 and the id "show-a", whatever
// the records say. The id is not taken from the GameSession rows, so an image of other shows still
// carries "show-a" in its bytes.
Archive image_of(std::string_view records) { return Archive{1, "show-a", library_of(records)}; }

// A version 2 intent with every digest filled by one repeated letter. The digests match no
// content, so it serves the tests of reading and writing; a test that checks an archive folder
// must first set the real id and archive fingerprint. The restore members keep their defaults.
Intent sample_intent() {
  Intent intent;
  intent.version = 2;
  intent.id = "00000000-0000-0000-0000-000000000000";
  intent.rollback = "local-first-rollback-11111111-1111-4111-8111-111111111111";
  intent.recovery = std::string(64, 'a');
  intent.layout = std::string(64, 'b');
  intent.before = std::string(64, 'c');
  intent.after = std::string(64, 'd');
  intent.archive = std::string(64, 'e');
  return intent;
}

TEST(ArchiveDigests, CanonicalBytesAndDigests) {
  // Pinned as a literal beside the computed form below: if the hash and the expectation were both
  // derived from the same changed code, the second check alone would still pass.
  EXPECT_EQ(library_digest({}), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(library_digest({}), crypto::sha256_hex("{}"));

  // The same rows from differently spelled text give the same digests.
  const Library tidy = library_of(R"({"Team":[{"a":2,"b":[1,"x"]}],"GameSession":[]})");
  // Classes and row keys come in the opposite order here, with white space between the tokens.
  // Only the parsed values may count.
  const Library spaced =
      library_of("{ \"GameSession\" : [ ],\n \"Team\" : [ { \"b\" : [ 1 , \"x\" ] , \"a\" : 2 } ] }");
  EXPECT_EQ(library_digest(tidy), library_digest(spaced));
  // The exact text behind the digest: classes by name, so GameSession comes before Team though the
  // source named Team first, then keys by name and no white space.
  EXPECT_EQ(library_digest(tidy), crypto::sha256_hex(R"({"GameSession":[],"Team":[{"a":2,"b":[1,"x"]}]})"));
  EXPECT_EQ(show_fingerprint(Archive{1, "s", tidy}, false), show_fingerprint(Archive{1, "s", spaced}, false));
  // The kind of a number is part of the text: 1 is written `1` and 1.0 is written `1.0`, so the
  // two rows are different content.
  EXPECT_NE(library_digest(library_of(R"({"Team":[{"n":1}]})")),
            library_digest(library_of(R"({"Team":[{"n":1.0}]})")));
  // Classes given by their texts alone, beside classes given by rows, digest as the rows.
  const Library three = library_of(R"({"AppSettings":[],"GameSession":[{"id":"A"}],"Team":[{"a":2}]})");
  // With texts given, the digest covers the classes of both arguments together, merged in name
  // order.
  const store::ClassTexts texts = store::class_texts(three);
  // Each turn gives one class by rows and leaves the other two to their texts. With GameSession
  // kept, the rows must slot in between two classes known only by text, which fails if the two
  // sources are written one after the other.
  for (const auto& kept : {"AppSettings", "GameSession", "Team"}) {
    Library alone;
    alone.emplace(kept, three.at(kept));
    EXPECT_EQ(library_digest(alone, texts), library_digest(three)) << kept;
  }
  // The extreme case: no rows at all, every class from its text.
  EXPECT_EQ(library_digest(Library{}, texts), library_digest(three));

  struct NumberCase {
    std::string_view source;
    std::string_view written;
  };
  // A number read with an exponent or a point stays floating and keeps a mark of it when written,
  // so 1e2 becomes 100.0 and not 100, while -7 stays an integer. Changing any of these spellings
  // changes the fingerprints of the same rows.
  for (const NumberCase& c : std::vector<NumberCase>{{"1e2", "100.0"},
                                                     {"1e21", "1e+21"},
                                                     {"0.000001", "1e-6"},
                                                     {"1.0", "1.0"},
                                                     {"-7", "-7"},
                                                     {"0.5", "0.5"}}) {
    // The class text goes through the parser and back through the writer, so the check covers both
    // directions at once.
    Archive image = image_of(std::string(R"({"Team":[{"n":)") + std::string(c.source) + "}]}");
    EXPECT_EQ(archive_image_bytes(image),
              std::string(R"({"version":1,"show_id":"show-a","records":{"Team":[{"n":)") +
                  std::string(c.written) + "}]}}")
        << c.source;
  }

  // show.json is the record in declared order; the fingerprint hashes exactly it, the
  // deleted form wraps it.
  Archive image = image_of(R"({"Team":[{"id":"t\u0001/é","z":null}],"GameSession":[{"id":"show-a"}]})");
  // The row holds an escaped control character, a slash, a letter outside ASCII and a null. The
  // expected text keeps the escape, writes the other two characters as they are and keeps the null
  // member.
  const std::string bytes = archive_image_bytes(image);
  EXPECT_EQ(bytes, json::write_canonical(image.to_json()));
  EXPECT_EQ(
      bytes,
      R"({"version":1,"show_id":"show-a","records":{"GameSession":[{"id":"show-a"}],"Team":[{"id":"t\u0001/é","z":null}]}})");
  EXPECT_EQ(show_fingerprint(image, false), crypto::sha256_hex(bytes));
  // The wrapper makes a deletion of a show and an archive of the same show differ in fingerprint,
  // though their show.json bytes are the same.
  EXPECT_EQ(show_fingerprint(image, true), crypto::sha256_hex("[\"deleted-local-show\"," + bytes + "]"));

  // A library much larger than one streamed chunk hashes like its whole text.
  Library big;
  // Steps of 0.25 mix whole and fractional values, so row lengths vary and the rows do not fall
  // evenly on chunk edges.
  for (int i = 0; i < 3000; ++i)
    big["Team"].push_back(Json{{"id", "t" + std::to_string(i)}, {"v", i * 0.25}});
  Json whole = Json::object();
  whole["Team"] = big["Team"];
  // The reference side hashes one finished string, so a byte lost or doubled where two chunks meet
  // shows up as another digest.
  EXPECT_EQ(library_digest(big), crypto::sha256_hex(json::write_canonical(whole)));

  // The class texts written beforehand give the same digests, also for values the text
  // form cannot say and for a class left without its text.
  Library odd = tidy;
  // NaN has no JSON number and 0xff alone is not valid UTF-8.
  odd["Message"] = Json::array({Json{{"id", "m"}, {"v", std::nan("")}, {"s", std::string("\xff")}}});
  for (const Library* library : std::initializer_list<const Library*>{&tidy, &big, &odd}) {
    store::ClassTexts texts = store::class_texts(*library);
    EXPECT_EQ(library_digest(*library, texts), library_digest(*library));
    // Takes away the text of the first class by name, GameSession for `tidy` and `odd`. For `big`
    // this was the only text, so the digest then comes from the rows alone.
    texts.erase(texts.begin());
    EXPECT_EQ(library_digest(*library, texts), library_digest(*library));
  }
}

// The receipt can be computed from the intent in memory or from the bytes on disk, and both must
// agree, since the file is later compared byte for byte.
TEST(ArchiveDigests, AReceiptIsTheDigestOfItsFile) {
  TempDir dir;
  auto& fs = files::real_file_ops();
  Intent intent = sample_intent();
  must(write_archive_intent(fs, dir / "completed.json", intent));
  EXPECT_EQ(archive_intent_receipt(intent), crypto::sha256_hex(slurp(dir / "completed.json")));
  // No newline at the end either: the digest covers the whole file with nothing trimmed.
  EXPECT_EQ(slurp(dir / "completed.json").find('\n'), std::string::npos);

  // A version 1 receipt given `recovery` null reads as absent: its receipt leaves the key out.
  Json v1 = intent.to_json();
  // The key stays in the file with a null value, which is a different text from one where the key
  // is absent.
  v1["version"] = 1;
  v1["recovery"] = nullptr;
  put(dir / "v1.json", json::write_canonical(v1));
  Intent read = must(read_archive_intent(fs, dir / "v1.json"));
  EXPECT_FALSE(read.recovery);
  // The bytes are written anew from the record that was read, so the null key is gone and the
  // receipt is not the digest of v1.json as it lies on disk.
  EXPECT_EQ(archive_intent_bytes(read).find("recovery"), std::string::npos);
  EXPECT_TRUE(receipts_match(read, read));
  // An absent receipt matches nothing, and a version 2 receipt does not match the version 1 record
  // made from it.
  EXPECT_FALSE(receipts_match(std::nullopt, read));
  EXPECT_FALSE(receipts_match(intent, read));

  GroupIntent group{1,
                    intent.id,
                    intent.rollback,
                    *intent.recovery,
                    intent.layout,
                    intent.before,
                    intent.after,
                    {GroupShow{intent.id, "show-a", intent.archive}}};
  // A group has one id and rollback for the whole transaction and a list of shows, each with its
  // own archive id and fingerprint.
  must(write_group_intent(fs, dir / "group.json", group));
  EXPECT_EQ(slurp(dir / "group.json"), json::write_canonical(group.to_json()));
  auto pending = must(read_pending_transaction(fs, dir / "group.json"));
  // The shared reader picks the group form from the text alone, with no hint from the caller.
  EXPECT_TRUE(std::holds_alternative<GroupIntent>(pending));
}

TEST(ArchiveIds, OnlyTheCanonicalTextIsATransactionId) {
  const std::string good = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  EXPECT_EQ(must(parse_transaction_id(good)), good);
  // All zeros is accepted, so the check is on the form of the text and not on the version digits
  // inside the id.
  EXPECT_TRUE(parse_transaction_id("00000000-0000-0000-0000-000000000000"));
  // Other spellings of the same id must fail, because the id becomes part of a folder name: two
  // spellings would mean two folders for one transaction. The last entry holds a valid id inside a
  // longer file name, so finding an id somewhere in the text is not enough.
  for (std::string bad :
       {std::string("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), "{" + good + "}", "urn:uuid:" + good,
        std::string("0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d"), std::string(""), good + " ",
        std::string("pending.json.0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.tmp")}) {
    EXPECT_EQ(parse_transaction_id(bad).error(), kInvalidTransactionId) << bad;
    // Building the path applies the same check, so a caller cannot reach a folder through an id it
    // forgot to parse.
    EXPECT_EQ(archive_folder_path("/d", bad).error(), kInvalidTransactionId) << bad;
  }
  EXPECT_EQ(must(archive_folder_path("/d", good)), fs::path("/d/local-first-archive-" + good));
}

TEST(ArchiveRecords, ReadingRules) {
  TempDir dir;
  // `fs` is the file operations object in these tests, yet `fs::` still finds the filesystem
  // namespace, because name lookup before `::` ignores variables.
  auto& fs = files::real_file_ops();
  const std::string intent_text = archive_intent_bytes(sample_intent());
  struct Case {
    std::string name;
    std::string text;
    bool intent;  // read as an Intent, else as an Archive
    bool accepted;
  };
  // Left without its closing brace on purpose, so that a case can append a further member or just
  // close it.
  const std::string show = R"({"version":1,"show_id":"show-a","records":{"GameSession":[{"id":"show-a"}]})";
  // The two records differ in strictness: an intent with an unknown key is refused, while an image
  // with one is read and the key ignored. Repeated keys are refused in an image at the top level
  // and among its classes.
  std::vector<Case> cases = {
      {"intent", intent_text, true, true},
      {"intent with an extra key", intent_text.substr(0, intent_text.size() - 1) + R"(,"extra":1})", true,
       false},
      {"intent without layout",
       [&] {
         // An absent `layout` is an error, not an empty string.
         Json v = sample_intent().to_json();
         v.erase("layout");
         return json::write_canonical(v);
       }(),
       true, false},
      {"intent with a repeated key", R"({"version":2,"version":2,)" + intent_text.substr(12), true, false},
      {"intent with restore_from null",
       [&] {
         // Null stands for absent in this optional member, so the record is still good.
         Json v = sample_intent().to_json();
         v["restore_from"] = nullptr;
         return json::write_canonical(v);
       }(),
       true, true},
      {"version beyond u32",
       [&] {
         // 4294967296 is one more than a u32 holds; cut to 32 bits it would read as version 0.
         Json v = sample_intent().to_json();
         v["version"] = 4294967296ULL;
         return json::write_canonical(v);
       }(),
       true, false},
      {"negative version",
       [&] {
         // Cut to 32 bits, -1 would read as 4294967295, so the sign has to be refused while
         // reading.
         Json v = sample_intent().to_json();
         v["version"] = -1;
         return json::write_canonical(v);
       }(),
       true, false},
      {"trailing text", intent_text + "x", true, false},
      {"image", show + "}", false, true},
      {"image with an extra key", show + R"(,"note":"kept out"})", false, true},
      {"image with a repeated key", show + R"(,"show_id":"show-a"})", false, false},
      {"image with a class given twice", R"({"version":1,"show_id":"s","records":{"Team":[],"Team":[]}})",
       false, false},
      {"image whose class is no list", R"({"version":1,"show_id":"s","records":{"Team":{}}})", false, false},
  };
  // The same path is overwritten for each case, and only success or failure is compared, not the
  // wording.
  for (const auto& c : cases) {
    put(dir / "record.json", c.text);
    bool ok = c.intent ? static_cast<bool>(read_archive_intent(fs, dir / "record.json"))
                       : static_cast<bool>(read_archive_image(fs, dir / "record.json"));
    EXPECT_EQ(ok, c.accepted) << c.name;
  }
  // The extra key of an image takes no part in its fingerprint.
  put(dir / "a.json", show + "}");
  // The fingerprint is taken over the record written anew, not over the file's bytes, which differ
  // between a.json and b.json.
  put(dir / "b.json", show + R"(,"note":"kept out"})");
  EXPECT_EQ(show_fingerprint(must(read_archive_image(fs, dir / "a.json")), false),
            show_fingerprint(must(read_archive_image(fs, dir / "b.json")), false));

  // Anything but a regular file is never read.
  fs::create_directory(dir / "folder.json");
  // The link leads to an image that was just read successfully, so the refusal can only come from
  // its being a link.
  fs::create_symlink(dir / "a.json", dir / "link.json");
  // Opening a FIFO for reading blocks until a writer comes, so a reader that opened first and
  // checked later could hang here instead of failing.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  for (const char* name : {"folder.json", "link.json", "fifo.json"}) {
    EXPECT_EQ(read_archive_image(fs, dir / name).error(), kExpectedRegularArchiveFile) << name;
    EXPECT_EQ(read_pending_transaction(fs, dir / name).error(), kExpectedRegularArchiveFile) << name;
  }
  EXPECT_FALSE(read_archive_intent(fs, dir / "missing.json").error().empty());

  // The kind of a pending file: a member `bulk` makes it a group, whatever its value.
  put(dir / "p.json", R"({"bulk":"one"})");
  // The complaint about a u32 shows the group reader was chosen: the value is wrong, but its
  // presence had already settled the kind.
  EXPECT_NE(read_pending_transaction(fs, dir / "p.json").error().find("expected u32"), std::string::npos);
  put(dir / "p.json", intent_text);
  EXPECT_TRUE(std::holds_alternative<Intent>(must(read_pending_transaction(fs, dir / "p.json"))));

  // A transaction record far past any real one is refused unread with its own sentence;
  // padded with white space it would otherwise parse.
  put(dir / "p.json", intent_text + std::string(std::size_t{4} << 20, ' '));
  EXPECT_EQ(read_pending_transaction(fs, dir / "p.json").error(), "Invalid pending transaction file.");
  EXPECT_EQ(read_archive_intent(fs, dir / "p.json").error(), kExpectedRegularArchiveFile);
}

TEST(ArchiveRecords, ReceiptChecksOfAnArchiveFolder) {
  TempDir dir;
  auto& fs = files::real_file_ops();
  const std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const fs::path folder = dir / ("local-first-archive-" + id);
  const Archive image = image_of(R"({"GameSession":[{"id":"show-a"}]})");
  // The receipt that fits the folder for a given version: version 3 records the deleted form of
  // the fingerprint, the others the plain form.
  auto receipt = [&](std::uint32_t version) {
    Intent r = sample_intent();
    r.version = version;
    r.id = id;
    r.archive = show_fingerprint(image, version == 3);
    return r;
  };

  EXPECT_FALSE(check_archive_receipts(fs, dir.path, id, std::nullopt).error().empty());  // no folder
  // The folder now has show.json but no receipt, which is the state before an archive is
  // completed.
  fs::create_directory(folder);
  must(write_archive_image(fs, folder / "show.json", image));
  // No completed.json: the system's text, not the receipt sentence.
  auto none = check_archive_receipts(fs, dir.path, id, std::nullopt);
  EXPECT_NE(none.error(), kInvalidArchiveReceipt);
  EXPECT_NE(none.error().find("os error"), std::string::npos);

  struct Case {
    std::string name;
    Intent receipt;
    bool accepted;
  };
  // Each of these receipts departs from a good one in a single respect, so the refusal can be laid
  // to it.
  Intent other_id = receipt(2);
  other_id.id = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // Its id and fingerprint fit the folder; only the restore members make it wrong as the receipt
  // of an archive.
  Intent restore = receipt(2);
  restore.restoring = true;
  restore.restore_from = other_id.id;
  // Version 2 with the fingerprint that belongs to version 3: version and form must go together.
  Intent v2_deleted_form = receipt(2);
  v2_deleted_form.archive = show_fingerprint(image, true);
  // Recovery may be absent in version 1, but version 2 requires it.
  Intent v1 = receipt(1);
  v1.recovery.reset();
  Intent v2_without_recovery = receipt(2);
  v2_without_recovery.recovery.reset();
  std::vector<Case> cases = {{"version 2", receipt(2), true},
                             {"version 3", receipt(3), true},
                             {"version 1", v1, true},
                             {"version 0", receipt(0), false},
                             {"version 4", receipt(4), false},
                             {"another id", other_id, false},
                             {"a restore's folder", restore, false},
                             {"version 2, deleted form", v2_deleted_form, false},
                             {"version 2 without recovery", v2_without_recovery, false}};
  // show.json stays the same throughout; only the receipt beside it is replaced.
  for (const auto& c : cases) {
    must(write_archive_intent(fs, folder / "completed.json", c.receipt));
    auto checked = check_archive_receipts(fs, dir.path, id, std::nullopt);
    if (c.accepted) {
      // On success the check hands back the image it read, so the caller need not read show.json
      // again.
      EXPECT_TRUE(checked && archive_image_equals(*checked, image)) << c.name;
    } else {
      EXPECT_EQ(checked.error(), kInvalidArchiveReceipt) << c.name;
    }
  }

  must(write_archive_intent(fs, folder / "completed.json", receipt(2)));
  must(write_archive_intent(fs, folder / "restored.json", restore));
  // The presence of restored.json closes the archive, both for a caller expecting no restore and
  // for one naming a different record.
  EXPECT_EQ(check_archive_receipts(fs, dir.path, id, std::nullopt).error(), kArchiveAlreadyRestored);
  EXPECT_EQ(check_archive_receipts(fs, dir.path, id, receipt(2)).error(), kArchiveAlreadyRestored);
  // The restore that wrote the marker passes. A restore interrupted after writing it relies on
  // this to go on.
  EXPECT_TRUE(check_archive_receipts(fs, dir.path, id, restore));
  // Moves the good marker aside, so that a folder, a link and a FIFO can take its name in turn.
  fs::rename(folder / "restored.json", dir / "marker.json");
  fs::create_directory(folder / "restored.json");
  EXPECT_EQ(check_restored_receipt(fs, folder).error(), kInvalidRestoredReceipt);
  // Naming the right restore does not help: the marker's file type is checked before its content
  // can match.
  EXPECT_EQ(check_archive_receipts(fs, dir.path, id, restore).error(), kInvalidRestoredReceipt);
  fs::remove(folder / "restored.json");
  // The link leads to the good marker, so following it would find a valid record.
  fs::create_symlink(dir / "marker.json", folder / "restored.json");
  EXPECT_EQ(check_restored_receipt(fs, folder).error(), kInvalidRestoredReceipt);
  fs::remove(folder / "restored.json");
  ASSERT_EQ(::mkfifo((folder / "restored.json").c_str(), 0600), 0);
  EXPECT_EQ(check_restored_receipt(fs, folder).error(), kInvalidRestoredReceipt);

  // The folder itself must be a real folder.
  EXPECT_EQ(check_archive_folder(fs, folder / "show.json").error(), kRedirectedArchiveDirectory);
  fs::create_directory_symlink(folder, dir / "link");
  EXPECT_EQ(check_archive_folder(fs, dir / "link").error(), kRedirectedArchiveDirectory);
  // A missing folder answers the system's text, which keeps it apart from a folder that was
  // replaced by something else.
  EXPECT_NE(check_archive_folder(fs, dir / "missing").error().find("os error"), std::string::npos);
}

TEST(ArchiveRecords, ComparisonsAndClassOrders) {
  std::vector<std::string> classes{"A", "GameSession", "Z"};
  // The flag puts GameSession first when true and last when false, with the remaining classes
  // after or before it.
  order_entity_classes(classes, true);
  EXPECT_EQ(classes, (std::vector<std::string>{"GameSession", "A", "Z"}));
  order_entity_classes(classes, false);
  EXPECT_EQ(classes, (std::vector<std::string>{"A", "Z", "GameSession"}));
  classes = {"GameSession", "B", "A"};
  // B stays before A, so this one moves GameSession to the end without sorting the rest.
  order_entity_classes_session_last(classes);
  EXPECT_EQ(classes, (std::vector<std::string>{"B", "A", "GameSession"}));

  const Json empty = Json::array();
  // A null pointer is a class that is absent, and that differs from a class with no rows.
  EXPECT_FALSE(same_rows(nullptr, empty));
  EXPECT_TRUE(same_rows(&empty, Json::array()));
  const Json one = parse_or_die(R"([{"a":1,"b":2}])");
  // Key order does not matter, but 1 and 1.0 differ, the same distinction the digests make.
  EXPECT_TRUE(same_rows(&one, parse_or_die(R"([{"b":2,"a":1}])")));
  EXPECT_FALSE(same_rows(&one, parse_or_die(R"([{"b":2,"a":1.0}])")));

  const Library a = library_of(R"({"A":[],"B":[{"id":"x"}]})");
  // Only the class names are compared here: the rows sit in different classes and the answer is
  // still yes.
  EXPECT_TRUE(same_entity_classes(a, library_of(R"({"A":[{"id":"y"}],"B":[]})")));
  EXPECT_FALSE(same_entity_classes(a, library_of(R"({"A":[]})")));
  // Same classes, but B lost its row: this comparison looks at the rows as well.
  EXPECT_FALSE(libraries_equal(a, library_of(R"({"A":[],"B":[]})")));
  EXPECT_EQ(list_entity_classes(a), (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace zdz::recovery
