/*
 * Checks how an AppData record is turned into JSON and back, and how the app keeps that JSON
 * sealed on disk. The codec tests decode into a filled record to see what survives absent, null
 * and wrongly typed keys. The store tests go through the app of a StorageFixture, whose start()
 * gives it the key; without that call, loading and saving report that no key is available. They
 * compare three things that can drift apart: the record in memory, the text returned by a load and
 * the bytes in the file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/files.h"
#include "storage/crypto.h"
#include "storage/storage_fixture.h"

namespace velkor {
namespace {

using test::fileExists;
using test::readFileOrEmpty;
using test::writeFile;

// A record with recognisable values, so a test can tell a kept field from a reset one: Laptop, a
// true IsMini, fa and the Berlin entries. Protocol is left at its default, vless-xtls, which
// several decode rows rely on.
AppData sample() {
  AppData d = AppData::defaults();
  d.SessionName = "Laptop";
  d.IsMini = true;
  d.UserData = json::Json{{"username", "alice"}};
  d.Locations = {LocationInfo{"Berlin", "de.example", "127.0.0.2", 1, 2, 3, 4, 5}};
  d.FavouriteLocations = {"Berlin"};
  d.RecentLocations = {"Berlin"};
  d.Language = "fa";
  return d;
}

// Decoding goes field by field: a wrongly typed value costs only its own field and an error is
// returned at the end, while text that does not parse leaves the record as it was.
TEST(AppDataCodec, DecodeIntoExistingRecordTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string wantErr;  // prefix; "" = success
    std::function<void(const AppData&)> check;
  };
  const Case cases[] = {
      {"absent keys keep fields, unknown keys ignored", R"({"protocol":"trojan","bogus":1})", "",
       [](const AppData& d) {
         EXPECT_EQ(d.Protocol, "trojan");
         EXPECT_EQ(d.SessionName, "Laptop");
         EXPECT_TRUE(d.IsMini);
       }},
      {"null keeps strings and booleans", R"({"sessionName":null,"isMini":null})", "",
       [](const AppData& d) {
         EXPECT_EQ(d.SessionName, "Laptop");
         EXPECT_TRUE(d.IsMini);
       }},
      {"null clears userData and locations", R"({"userData":null,"locations":null})", "",
       [](const AppData& d) {
         EXPECT_TRUE(d.UserData.is_null());
         EXPECT_TRUE(d.Locations.empty());
       }},
      {"array replaces locations", R"({"locations":[{"name":"Oslo","ip_address":"127.0.0.9","vless_port":443}]})", "",
       [](const AppData& d) {
         // Oslo replaces the whole list instead of joining Berlin, and its blank Domain shows that
         // the new entry starts empty: it does not inherit de.example from the entry that stood at
         // the same index.
         ASSERT_EQ(d.Locations.size(), 1u);
         EXPECT_EQ(d.Locations[0].Name, "Oslo");
         EXPECT_EQ(d.Locations[0].VlessPort, 443);
         EXPECT_EQ(d.Locations[0].Domain, "");
       }},
      {"userData takes any value", R"({"userData":[1,"two"]})", "",
       [](const AppData& d) { EXPECT_EQ(d.UserData, json::Json::parse(R"([1,"two"])")); }},
      {"bare null changes nothing", "null", "", [](const AppData& d) { EXPECT_EQ(d.Protocol, "vless-xtls"); }},
      {"wrong type keeps that field, others apply", R"({"isMini":"yes","protocol":"trojan","enableTor":5})",
       "json: cannot unmarshal string into field isMini of type bool",
       [](const AppData& d) {
         // Both isMini and enableTor are wrong here, and the error names isMini. The valid
         // protocol between them is still applied, so a returned error does not mean an untouched
         // record.
         EXPECT_TRUE(d.IsMini);
         EXPECT_EQ(d.Protocol, "trojan");
         EXPECT_FALSE(d.EnableTor);
       }},
      {"object for a string field", R"({"protocol":{"a":1}})", "json: cannot unmarshal object into field protocol",
       [](const AppData& d) { EXPECT_EQ(d.Protocol, "vless-xtls"); }},
      {"fractional port", R"({"locations":[{"name":"X","vless_port":1.5}]})",
       "json: cannot unmarshal number into field locations.vless_port", [](const AppData&) {}},
      {"not JSON changes nothing", R"({"protocol":"trojan",)", "[json.exception.parse_error",
       [](const AppData& d) { EXPECT_EQ(d.Protocol, "vless-xtls"); }},
      {"our own settings decode; a record without them keeps the defaults",
       R"({"connectOnStart":true,"startWithSystem":true})", "",
       [](const AppData& d) {
         EXPECT_TRUE(d.ConnectOnStart);
         EXPECT_TRUE(d.StartWithSystem);
         EXPECT_TRUE(d.ReconnectAutomatically);
       }},
      {"the language decodes", R"({"language":"de"})", "",
       [](const AppData& d) { EXPECT_EQ(d.Language, "de"); }},
      {"a language that is no string keeps the old one", R"({"language":7,"isMini":false})",
       "json: cannot unmarshal number into field language",
       [](const AppData& d) {
         EXPECT_EQ(d.Language, "fa");
         EXPECT_FALSE(d.IsMini);
       }},
      {"reconnect can be turned off", R"({"reconnectAutomatically":false})", "",
       [](const AppData& d) { EXPECT_FALSE(d.ReconnectAutomatically); }},
      {"the location lists replace theirs; null empties one",
       R"({"favouriteLocations":["Zürich","Oslo"],"recentLocations":null})", "",
       [](const AppData& d) {
         EXPECT_EQ(d.FavouriteLocations, (std::vector<std::string>{"Zürich", "Oslo"}));
         EXPECT_TRUE(d.RecentLocations.empty());
       }},
      {"a list with a name that is no string keeps the old list", R"({"recentLocations":["Oslo",3],"isMini":false})",
       "json: cannot unmarshal number into field recentLocations of type string",
       [](const AppData& d) {
         // Lists are taken whole or not at all: Oslo is valid, but the 3 after it makes the
         // decoder keep Berlin, while isMini still turns false.
         EXPECT_EQ(d.RecentLocations, (std::vector<std::string>{"Berlin"}));
         EXPECT_FALSE(d.IsMini);
       }},
      {"a list given as text keeps the old list", R"({"favouriteLocations":"Oslo"})",
       "json: cannot unmarshal string into field favouriteLocations of type []string",
       [](const AppData& d) { EXPECT_EQ(d.FavouriteLocations, (std::vector<std::string>{"Berlin"})); }},
      {"array is not an object", "[1,2]", "json: cannot unmarshal array",
       [](const AppData& d) { EXPECT_EQ(d.SessionName, "Laptop"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppData d = sample();
    Error err = decodeAppDataInto(d, c.text);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message().rfind(c.wantErr, 0), 0u) << err.message();
    }
    // Runs after a failed decode too, because what remains in the record then is part of the
    // contract.
    c.check(d);
  }
}

TEST(AppDataCodec, EncodesEveryKeyInFieldOrder) {
  // A plain AppData is not the same as AppData::defaults(): its protocol is empty rather than
  // vless-xtls. ReconnectAutomatically is true in both.
  AppData zero;
  const std::string text = encodeAppData(zero);
  EXPECT_EQ(text,
            R"({"userData":null,"locations":[],"user_uuid":"","sessionName":"","latestAppVersion":"","protocol":"",)"
            R"("isMini":false,"enableTor":false,"useCustomLink":false,"customV2rayLink":"","selectedLocationName":"",)"
            R"("splitTunnelEnabled":false,"splitTunnelDomains":"","splitTunnelDiscord":false,"splitTunnelSteam":false,)"
            R"("splitTunnelCustom":"","splitTunnelMode":"","startWithSystem":false,"connectOnStart":false,)"
            R"("reconnectAutomatically":true,"favouriteLocations":[],"recentLocations":[],"language":""})");
  // back starts blank, so what matches sample() afterwards came out of the text. A field that the
  // decoder forgets shows up only where sample() gives it a value other than the blank one.
  AppData back;
  ASSERT_FALSE(decodeAppDataInto(back, encodeAppData(sample())));
  EXPECT_EQ(encodeAppData(back), encodeAppData(sample()));
}

// A record written before the location lists and the language existed loads
// as it was: every field it has, empty lists and the system's language.
TEST(AppDataCodec, AnOlderRecordWithoutTheListsLoadsUnchanged) {
  const std::string older =
      R"({"userData":{"username":"alice"},"locations":[{"name":"Oslo","domain":"","ip_address":"127.0.0.9",)"
      R"("vless_port":443,"vmess_port":0,"trojan_port":0,"vless_xtls_port":0,"vless_xtls_tor_port":0}],)"
      R"("user_uuid":"u-1","sessionName":"Laptop","latestAppVersion":"1.2.0","protocol":"trojan","isMini":true,)"
      R"("enableTor":true,"useCustomLink":false,"customV2rayLink":"","selectedLocationName":"Oslo",)"
      R"("splitTunnelEnabled":true,"splitTunnelDomains":"a.example","splitTunnelDiscord":false,)"
      R"("splitTunnelSteam":true,"splitTunnelCustom":"a.example","splitTunnelMode":"tunnel","startWithSystem":false,)"
      R"("connectOnStart":true,"reconnectAutomatically":false})";
  AppData d = AppData::defaults();
  ASSERT_FALSE(decodeAppDataInto(d, older));
  // The expected record is the old text itself plus the three keys it lacks, so a field that the
  // decoder loses or alters makes the two differ, including those inside the location entry.
  json::Json want = json::Json::parse(older);
  want["favouriteLocations"] = json::Json::array();
  want["recentLocations"] = json::Json::array();
  want["language"] = "";
  EXPECT_EQ(toJson(d), want);
}

TEST(AppDataStore, SaveStoresTheReceivedTextAndDecodesIntoMemory) {
  test::StorageFixture f;
  f.start();
  f.app->appData.SessionName = "Laptop";
  // The space after the colon matters: encoding the record again would drop it, so the checks
  // below tell stored text from re-encoded text.
  const std::string text = R"({"protocol": "trojan"})";
  ASSERT_FALSE(f.app->SaveAppData(text));
  EXPECT_EQ(f.app->appData.Protocol, "trojan");
  EXPECT_EQ(f.app->appData.SessionName, "Laptop");
  EXPECT_EQ(storage::Decrypt(readFileOrEmpty(f.appDataPath()), f.secrets.key).value, text);
  EXPECT_EQ(f.app->LoadAppData().value, text);
}

TEST(AppDataStore, FailedSavesTable) {
  struct Case {
    const char* name;
    std::string text;
    bool keyLoaded;
    std::string wantErr;
    std::string wantLog;
    std::string wantProtocol;
    bool fileTouched;
  };
  // SaveAppData decodes first, then needs the key, then writes, and memory is not rolled back. Bad
  // JSON leaves the protocol at "before"; the wrong type and the missing key both leave trojan in
  // memory while the file keeps its old bytes.
  const Case cases[] = {
      {"not JSON", "{oops", true, "failed to parse app data: [json.exception.parse_error",
       "Failed to unmarshal app data into struct: [json.exception.parse_error", "before", false},
      {"wrong type", R"({"isMini":"x","protocol":"trojan"})", true,
       "failed to parse app data: json: cannot unmarshal string into field isMini of type bool",
       "Failed to unmarshal app data into struct: json: cannot unmarshal string", "trojan", false},
      {"no key", R"({"protocol":"trojan"})", false, "encryption key not available", "", "trojan", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StorageFixture f;
    if (c.keyLoaded) f.start();
    f.app->appData.Protocol = "before";
    const std::string sealedBefore = storage::Encrypt("{\"protocol\":\"before\"}", f.secrets.key).value;
    ASSERT_FALSE(platform::mkdirAll(f.dataDir()));
    writeFile(f.appDataPath(), sealedBefore);
    test::LogCapture logs;
    Error err = f.app->SaveAppData(c.text);
    EXPECT_EQ(err.message().rfind(c.wantErr, 0), 0u) << err.message();
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(logs.contains(c.wantLog)) << logs.joined();
    }
    EXPECT_EQ(f.app->appData.Protocol, c.wantProtocol);
    EXPECT_EQ(readFileOrEmpty(f.appDataPath()) != sealedBefore, c.fileTouched);
  }
}

TEST(AppDataStore, UnwritableFolderReportsTheWrite) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes through folder permissions";
  test::StorageFixture f;
  f.start();
  ASSERT_FALSE(platform::mkdirAll(f.dataDir()));
  ::chmod(f.dataDir().c_str(), 0555);
  Error err = f.app->SaveAppData("{}");
  ::chmod(f.dataDir().c_str(), 0755);
  EXPECT_EQ(err.message().rfind("failed to write app data file: ", 0), 0u) << err.message();
}

TEST(AppDataStore, UnwritableFileReportsTheWrite) {
  test::StorageFixture f;
  f.start();
  // A folder where the file should be: the rename cannot replace it.
  ASSERT_FALSE(platform::mkdirAll(f.appDataPath()));
  // The word rename in the expected text shows that the bytes go to another file first and are
  // then moved into place. A file cannot replace a folder even for root, so no skip is needed
  // here.
  Error err = f.app->SaveAppData("{}");
  EXPECT_EQ(err.message().rfind("failed to write app data file: rename ", 0), 0u) << err.message();
}

TEST(AppDataStore, LoadTable) {
  struct Case {
    const char* name;
    std::function<std::string(const test::StorageFixture&)> fileBytes;  // nullptr = no file
    std::string want;
    std::string wantLog;
  };
  // Loading falls back to {} and still reports success when the file is missing or cannot be
  // unsealed; only the latter logs a warning. What does unseal is handed back as it is, JSON or
  // not, so checking it is left to the caller.
  const Case cases[] = {
      {"no file", nullptr, "{}", ""},
      {"other key", [](auto&) { return storage::Encrypt("{\"a\":1}", std::string(32, 'q')).value; }, "{}",
       "Warning: Failed to decrypt app data, returning default. Error: cipher: message authentication failed"},
      {"too short", [](auto&) { return std::string("abc"); }, "{}",
       "Warning: Failed to decrypt app data, returning default. Error: ciphertext too short"},
      {"not JSON is returned unchecked", [](auto& f) { return storage::Encrypt("not json", f.secrets.key).value; },
       "not json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StorageFixture f;
    f.start();
    std::string bytes;
    if (c.fileBytes) {
      bytes = c.fileBytes(f);
      ASSERT_FALSE(platform::mkdirAll(f.dataDir()));
      writeFile(f.appDataPath(), bytes);
    }
    test::LogCapture logs;
    auto r = f.app->LoadAppData();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.value, c.want);
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(logs.contains(c.wantLog)) << logs.joined();
    }
    if (c.fileBytes) {
      EXPECT_EQ(readFileOrEmpty(f.appDataPath()), bytes);  // left in place
    }
  }
  // A missing key is an error, unlike a file that cannot be unsealed: start() is not called, and
  // the answer is not {}.
  test::StorageFixture f;  // no key
  EXPECT_EQ(f.app->LoadAppData().err.message(), "encryption key not available");
}

TEST(AppDataStore, PersistWritesTheBackEndEncoding) {
  test::StorageFixture f;
  f.start();
  f.app->appData = sample();
  ASSERT_TRUE(f.app->persistAppData().ok());
  EXPECT_EQ(f.app->LoadAppData().value, encodeAppData(sample()));
}

// Writers and readers of both sealed files at once: every read unseals (a
// torn file would not), and memory and file end on the same, newest record.
TEST(AppDataStoreConcurrency, ReadersNeverSeeATornFile) {
  test::StorageFixture f;
  f.start();
  // Both files must exist before the readers start, as a missing one would count as a bad read.
  ASSERT_FALSE(f.app->SaveAppData(R"({"customV2rayLink":"first"})"));
  ASSERT_FALSE(f.app->saveToken("token-first"));
  test::LogCapture logs;
  constexpr int kWriters = 3, kSaves = 60;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, badReads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        // "{}" is the answer to a file that does not unseal: the file always exists here.
        auto d = f.app->LoadAppData();
        // A load does not fail on a damaged file, it answers {}, so the reader has to look for a
        // key that each saved text contains.
        if (!d.ok() || d.value.find("\"customV2rayLink\"") == std::string::npos) ++badReads;
        auto t = f.app->readToken();
        if (!t.ok() || t.value.rfind("token-", 0) != 0) ++badReads;
        reads += 2;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kSaves; ++i) {
        // The filler grows from 100 to 100 + 37 * 59 = 2283 bytes, so a writer's successive saves
        // differ in length and a half-replaced file would not pass for a whole one.
        json::Json j{{"customV2rayLink", strformat("w%d-%d", w, i)},
                     {"isMini", i % 2 == 0},
                     {"splitTunnelCustom", std::string(static_cast<size_t>(100 + 37 * i), 'x')}};
        EXPECT_FALSE(f.app->SaveAppData(j.dump()));
        EXPECT_FALSE(f.app->saveToken(strformat("token-%d-%d", w, i)));
      }
    });
  }
  // Writers finish first and stop is set afterwards, so the readers keep going during the saves;
  // with stop set earlier they could leave before the first one.
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(badReads.load(), 0);
  EXPECT_FALSE(logs.contains("Failed to decrypt")) << logs.joined();
  std::string inMemory;
  {
    std::shared_lock<std::shared_mutex> lock(f.app->dataLock);
    inMemory = f.app->appData.CustomV2rayLink;
  }
  AppData fromFile;
  ASSERT_FALSE(decodeAppDataInto(fromFile, f.app->LoadAppData().value));
  // Which writer comes last is not fixed, so file and memory are compared with each other. If a
  // save updated them in separate unguarded steps, two saves could cross and leave w0-59 in one
  // and w2-59 in the other.
  EXPECT_EQ(fromFile.CustomV2rayLink, inMemory);
}

}  // namespace
}  // namespace velkor
