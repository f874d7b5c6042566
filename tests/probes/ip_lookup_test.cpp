// The public IP lookup: the reply parser and the order of the three services,
// against scripted services on loopback.
#include "probes/ip_lookup.h"

#include <gtest/gtest.h>

#include "account/app_fixture.h"
#include "common/json.h"
#include "platform/http_client.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

// Each body goes through parseIPReply alone, and the whole record is compared as text, so a field
// that should have stayed blank fails its row just as a wrong one does. An answer is usable once
// it carries query or ip as text; the other fields may be missing.
TEST(IPReply, ParsesTheThreeFormsAndItsEdges) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;  // toJson of the IPInfo, or nullptr for no usable answer
  };
  // A country of two characters also fills an empty or absent countryCode: DE and fr are copied,
  // DEU and D are not. Text that begins like a number is left out too, so 12, 4X and a blank
  // followed by 7 give no code, while -A does because no digit follows the sign. The loc pair in
  // the first row is not read, which is why lat and lon stay 0.0 there.
  const Case cases[] = {
      {"information service", R"({"ip":"203.0.113.9","city":"Berlin","country":"DE","loc":"52.5,13.4"})",
       R"({"query":"203.0.113.9","country":"DE","countryCode":"DE","city":"Berlin","lat":0.0,"lon":0.0})"},
      {"geolocation service",
       R"({"status":"success","query":"203.0.113.9","country":"Germany","countryCode":"DE","city":"Berlin","lat":52.52,"lon":13.405})",
       R"({"query":"203.0.113.9","country":"Germany","countryCode":"DE","city":"Berlin","lat":52.52,"lon":13.405})"},
      {"echo service", R"({"ip":"203.0.113.9"})",
       R"({"query":"203.0.113.9","country":"","countryCode":"","city":"","lat":0.0,"lon":0.0})"},
      {"query wins over ip", R"({"ip":"10.0.0.1","query":"203.0.113.9"})",
       R"({"query":"203.0.113.9","country":"","countryCode":"","city":"","lat":0.0,"lon":0.0})"},
      {"keys in another case", R"({"IP":"203.0.113.9","COUNTRY":"fr","CountryCode":""})",
       R"({"query":"203.0.113.9","country":"fr","countryCode":"fr","city":"","lat":0.0,"lon":0.0})"},
      {"exact key beats a case-folded one", R"({"Query":"1.1.1.1","query":"203.0.113.9"})",
       R"({"query":"203.0.113.9","country":"","countryCode":"","city":"","lat":0.0,"lon":0.0})"},
      {"three-letter country", R"({"ip":"203.0.113.9","country":"DEU"})",
       R"({"query":"203.0.113.9","country":"DEU","countryCode":"","city":"","lat":0.0,"lon":0.0})"},
      {"one-letter country", R"({"ip":"203.0.113.9","country":"D"})",
       R"({"query":"203.0.113.9","country":"D","countryCode":"","city":"","lat":0.0,"lon":0.0})"},
      {"digits for a country", R"({"ip":"203.0.113.9","country":"12"})",
       R"({"query":"203.0.113.9","country":"12","countryCode":"","city":"","lat":0.0,"lon":0.0})"},
      {"digit then letter", R"({"ip":"203.0.113.9","country":"4X"})",
       R"({"query":"203.0.113.9","country":"4X","countryCode":"","city":"","lat":0.0,"lon":0.0})"},
      {"blank then digit", R"({"ip":"203.0.113.9","country":" 7"})",
       R"({"query":"203.0.113.9","country":" 7","countryCode":"","city":"","lat":0.0,"lon":0.0})"},
      {"sign without digit", R"({"ip":"203.0.113.9","country":"-A"})",
       R"({"query":"203.0.113.9","country":"-A","countryCode":"-A","city":"","lat":0.0,"lon":0.0})"},
      {"lat as text keeps only the address", R"({"ip":"203.0.113.9","city":"Berlin","lat":"52.5"})",
       R"({"query":"203.0.113.9","country":"","countryCode":"","city":"","lat":0.0,"lon":0.0})"},
      {"neither ip nor query", R"({"city":"Berlin"})", nullptr},
      {"ip of the wrong type", R"({"ip":42})", nullptr},
      {"not JSON", "203.0.113.9", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parseIPReply(c.body);
    if (!c.want) {
      EXPECT_FALSE(r.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(json::dump(toJson(r.value)), c.want) << c.name;
  }
}

class GetMyIPTest : public test::AppFixture {};

TEST_F(GetMyIPTest, AsksTheServicesInOrderAndStopsAtTheFirstUsableAnswer) {
  ip.on("/json", test::answer(503, "busy", "text/plain"));
  ip.on("/json/", test::answer(200, R"({"query":"203.0.113.9","country":"Germany","countryCode":"DE","city":"Berlin",)"
                                    R"("lat":52.52,"lon":13.405})"));
  ip.on("/", test::answer(200, R"({"ip":"192.0.2.1"})"));
  IPInfo r = app->GetMyIP();
  EXPECT_EQ(r.Query, "203.0.113.9");
  EXPECT_EQ(r.Country, "Germany");
  EXPECT_DOUBLE_EQ(r.Lat, 52.52);
  auto order = ip.requests();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].path, "/json");
  EXPECT_EQ(order[1].path, "/json/");

  // Only the echo service answers, and it is asked with its query.
  ip.on("/json/", test::answer(200, R"({"status":"fail"})"));
  // The second service now answers 200 but with neither query nor ip, so moving on depends on the
  // body as well as on the status code.
  r = app->GetMyIP();
  EXPECT_EQ(json::dump(toJson(r)),
            R"({"query":"192.0.2.1","country":"","countryCode":"","city":"","lat":0.0,"lon":0.0})");
  EXPECT_EQ(ip.requests().back().path, "/");
  // Each lookup opens new connections.
  auto all = ip.requests();
  // A kept connection would give two neighbouring requests the same client port; starting at 1
  // keeps all[i - 1] in range.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_NE(all[i].remotePort, all[i - 1].remotePort);
}

// The services fail in three ways, a status 500, a 200 without an address and a 404, yet only the
// last one reaches the log, in a single line. The caller gets no error, just a blank IPInfo.
TEST_F(GetMyIPTest, LogsTheLastErrorWhenEveryServiceFails) {
  test::LogCapture logs;
  ip.on("/json", test::answer(500, "e1", "text/plain"));
  ip.on("/json/", test::answer(200, R"({"city":"Berlin"})"));
  ip.on("/", test::answer(404, "gone", "text/plain"));
  IPInfo r = app->GetMyIP();
  EXPECT_EQ(json::dump(toJson(r)), json::dump(toJson(IPInfo{})));
  ASSERT_EQ(logs.lines().size(), 1u) << logs.joined();
  EXPECT_EQ(logs.lines()[0], "Error getting IP after trying all endpoints: non-200 status 404 from " +
                                 ip.url("/?format=json") + ": gone");
}

TEST_F(GetMyIPTest, RepliesAreCappedAndLoggedBodiesCutShort) {
  test::LogCapture logs;
  // A usable answer, but larger than any real one: refused as a body error.
  ip.on("/json", test::answer(200, R"({"ip":"192.0.2.55","pad":")" + std::string(64 * 1024, 'x') + R"("})"));
  ip.on("/json/", test::answer(200, R"({"query":"203.0.113.9"})"));
  EXPECT_EQ(app->GetMyIP().Query, "203.0.113.9");

  // A failing service's body lands in the log line cut and escaped.
  ip.on("/json/", test::answer(500, "e2", "text/plain"));
  // The text before the filler counts 41 bytes, 8 for the first words, 2 for the line break and 31
  // for the rest, so the body has 60041 bytes.
  const std::string hostile = "line one\r\n2026/01/01 00:00:00 forged line" + std::string(60000, 'y');
  ip.on("/", test::answer(502, hostile, "text/plain"));
  EXPECT_EQ(app->GetMyIP().Query, "");
  ASSERT_EQ(logs.lines().size(), 1u) << logs.joined();
  // Escaping turns the two line-break bytes into four characters, which keeps the whole message on
  // one log line.
  const std::string prefix = "line one\\r\\n2026/01/01 00:00:00 forged line";
  // The cut is measured in body bytes before escaping: 200 are kept, 41 of them the prefix, which
  // leaves 159 of y. The count in brackets is the full length, not the kept part.
  EXPECT_EQ(logs.lines()[0], "Error getting IP after trying all endpoints: non-200 status 502 from " +
                                 ip.url("/?format=json") + ": " + prefix + std::string(200 - 41, 'y') +
                                 "... (60041 bytes)");
}

TEST(IPLookup, EachServiceHasItsOwnDeadlineAndErrorTexts) {
  test::LoopbackServer ip;
  ip.on("/json", test::hang());
  ip.on("/json/", test::answer(200, R"({"city":"Berlin"})"));
  test::LogCapture logs;
  HttpClientOptions o;
  // Longer than both limits under test, 300 ms and 5 s, so the client's own timeout cannot be what
  // ends a wait.
  o.timeout = 10s;
  o.reuseConnections = false;
  auto client = platform::makeHttpClient(o);
  const std::string refused = "http://127.0.0.1:1/?format=json";
  // The application context ends first here; each endpoint derives from it.
  const auto start = std::chrono::steady_clock::now();
  IPInfo r = lookupPublicIP(*client, Context::background().withTimeout(300ms),
                            {ip.url("/json"), ip.url("/json/"), refused});
  // Staying under 2 s shows that the context cut the first service short, as its own 5 s would
  // have run past this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(r.Query, "");
  // One line, although all three services failed. The check below matches only its beginning and
  // leaves the wording of the cause open.
  ASSERT_EQ(logs.lines().size(), 1u);
  // The context has ended, so the later services fail at once with the timeout.
  EXPECT_EQ(logs.lines()[0].rfind("Error getting IP after trying all endpoints: failed to get IP from " + refused + ": ",
                                  0),
            0u)
      << logs.lines()[0];

  // With a live context, a hanging service costs its own 5 s, then the next answers.
  ip.on("/json/", test::answer(200, R"({"ip":"192.0.2.1"})"));
  const auto t0 = std::chrono::steady_clock::now();
  r = lookupPublicIP(*client, Context::background(), {ip.url("/json"), ip.url("/json/"), refused});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.Query, "192.0.2.1");
  // The lower bound leaves 100 ms of timer slack below 5 s; the upper one stays well under the
  // client's 10 s, so only the per-service deadline fits between them.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 6500ms);
}

}  // namespace
}  // namespace velkor
