// vorn_web's API against the running gateway: every refusal (unknown sensor, bad channel, paths
// that climb out of the page's folder or name what it does not serve, oversized requests), the
// bounds on streams and slow clients, basic authentication, host names, commands and HTTPS.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>

#include "gateway_run.h"
#include "http_request.h"
#include "web_stop.h"

namespace {

using sim::test::eventually;
using sim::test::file_text;
using web::test::body_of;
using web::test::Connection;
using web::test::http_get;
using web::test::status_of;

constexpr int kPort = 8080, kAuthPort = 8081, kTlsPort = 8443;
constexpr const char *kSensor = "00124B0001A2B301";  // two channels in the demo's network
constexpr const char *kWww = "/tmp/www";

class WebApi : public sim::test::GatewayRun {
 protected:
  void TearDown() override {
    for (int i = 0; i < 2; ++i) web::test::stop_web(web_[i], outputs_[i]);
    GatewayRun::TearDown();
  }
  pid_t web_[2] = {-1, -1};
  const char *outputs_[2] = {"/tmp/vorn_web.out", "/tmp/vorn_web_auth.out"};
  std::unique_ptr<Connection> open_at_stop_;
};

struct Refusal {
  const char *what;
  std::string request;   // the request line's target, sent as is
  std::string headers;   // extra header lines
  int status;
  const char *body;      // the answer's body holds this
};

TEST_F(WebApi, RefusesWhatItMustAndStaysBounded) {
  start_gateway("{}");
  ASSERT_EQ(std::system("uci set vorn_web.main.max_streams=4 && uci commit vorn_web"), 0);
  // The page's folder, with what must never be served beside it: a hidden file, a subfolder, a
  // link out, and a file next to the folder.
  ASSERT_EQ(std::system("rm -rf /tmp/www && cp -r /usr/share/vorn_web/www /tmp/www && echo secret > /tmp/www/.hidden && "
                        "mkdir /tmp/www/sub && echo secret > /tmp/www/sub/page.html && "
                        "ln -s /etc/passwd /tmp/www/passwd.html && echo secret > /tmp/outside.html"), 0);
  web_[0] = sim::start_program({"/usr/sbin/vorn_web", "-w", kWww}, "/tmp/vorn_web.out");
  ASSERT_TRUE(eventually([] {
    const agents::Json sensors = agents::parse_json(body_of(http_get(kPort, "/api/sensors")));
    const std::string text = agents::json_text(sensors.get());
    return text.find(kSensor) != std::string::npos && text.find("Humidity") != std::string::npos;
  }, 120)) << file_text("/tmp/vorn_web.out");

  const std::string sensor = std::string("/api/history?id=") + kSensor;
  const std::string huge(20000, 'a');
  const Refusal refusals[] = {
      {"unknown sensor", "/api/history?id=00124B00FFFFFFFF&channel=0", "", 404, "unknown sensor"},
      {"sensor id that is no id", "/api/history?id=../../etc/passwd&channel=0", "", 404, "unknown sensor"},
      {"no sensor id", "/api/history?channel=0", "", 400, "id is missing"},
      {"channel beyond the sensor's", sensor + "&channel=2", "", 400, "bad channel"},
      {"channel beyond any sensor's", sensor + "&channel=10", "", 400, "bad channel"},
      {"negative channel", sensor + "&channel=-1", "", 400, "bad channel"},
      {"channel not a number", sensor + "&channel=1x", "", 400, "bad channel"},
      {"no channel", sensor, "", 400, "bad channel"},
      {"unknown API", "/api/nothing", "", 404, "no such API"},
      {"climbing with dots", "/../../etc/passwd", "", 404, ""},
      {"climbing with encoded dots", "/%2e%2e/%2e%2e/etc/passwd", "", 404, ""},
      {"climbing with encoded slashes", "/..%2f..%2fetc%2fpasswd", "", 404, ""},
      {"climbing from a served file", "/app.js/../../../etc/passwd", "", 404, ""},
      {"climbing to a file beside the folder", "/../outside.html", "", 404, ""},
      {"an absolute path", "//etc/passwd", "", 404, ""},
      {"a path cut by a zero before a served name", "/../../etc/passwd%00/index.html", "", 404, ""},
      {"a hidden file", "/.hidden", "", 404, ""},
      {"a subfolder", "/sub/page.html", "", 404, ""},
      {"a link out of the folder", "/passwd.html", "", 404, ""},
      {"a request body", "/api/status", "Content-Length: 5\r\n", 413, "no request body"},
      // A head over 8 KiB is refused; one beyond what the server library holds for a connection
      // never reaches the page's code, and the library names what was too long.
      {"a head just over 8 KiB", "/api/status", "X-Padding: " + std::string(8200, 'a') + "\r\n", 431, "head too large"},
      {"a target just over 8 KiB", "/api/status?x=" + std::string(8200, 'a'), "", 431, "head too large"},
      {"an oversized header", "/api/status", "X-Padding: " + huge + "\r\n", 431, ""},
      {"an oversized target", "/api/status?" + huge, "", 414, ""},
  };
  for (const Refusal &refusal : refusals) {
    const std::string answer = http_get(kPort, refusal.request, refusal.headers);
    const int status = status_of(answer);
    EXPECT_EQ(status, refusal.status) << refusal.what << "\n" << answer.substr(0, 300);
    EXPECT_NE(body_of(answer).find(refusal.body), std::string::npos) << refusal.what << "\n" << answer.substr(0, 300);
    for (const char *leak : {"root:", "secret"}) EXPECT_EQ(answer.find(leak), std::string::npos) << refusal.what;
  }
  EXPECT_EQ(status_of(http_get(kPort, "/")), 200);
  EXPECT_EQ(status_of(http_get(kPort, "/app.js")), 200);
  EXPECT_EQ(status_of(http_get(kPort, sensor + "&channel=1")), 200);
  {
    Connection post(kPort);
    post.send_text("POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(status_of(post.receive(5000)), 405);
  }

  // Bounds: at most four event streams; a fifth is refused while the API still answers.
  std::vector<std::unique_ptr<Connection>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(std::make_unique<Connection>(kPort));
    streams.back()->send_text("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(streams.back()->receive(5000, 1).size(), 0u) << "stream " << i;
  }
  EXPECT_EQ(status_of(http_get(kPort, "/api/events")), 503);
  // 40 clients that send half a request and 8 kept-alive connections left idle hold nobody up:
  // each of 8 real requests meanwhile is answered within a second; the half-open ones are dropped
  // after the idle time-out.
  std::vector<std::unique_ptr<Connection>> slow, idle;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<Connection>(kPort));
    slow.back()->send_text(i % 2 ? "GET /api/status HTTP/1.1\r\n" : "GET /api/sens");
  }
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<Connection>(kPort));
    idle.back()->send_text("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(status_of(idle.back()->receive(5000, 20)), 200) << "kept-alive connection " << i;
  }
  for (const char *target : {"/api/status", "/api/sensors", "/", "/app.js", "/api/status", "/api/sensors", "/app.css", "/api/status"}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(status_of(http_get(kPort, target, "", 5000)), 200) << target << " while slow and idle clients hang on";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << target;
  }
  for (auto &client : slow) EXPECT_TRUE(client->closed_by_server(30000));
  streams.clear();
  EXPECT_TRUE(eventually([] { return status_of(http_get(kPort, "/api/events", "", 1000)) == 200; }, 30));
  // A stream still open when vorn_web stops (TearDown checks it ends cleanly).
  open_at_stop_ = std::make_unique<Connection>(kPort);
  open_at_stop_->send_text("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(open_at_stop_->receive(5000, 1).size(), 0u);

  // Beyond the machine itself only with a user and a password; with them, every request asks.
  const pid_t open_wide = sim::start_program({"/usr/sbin/vorn_web", "-l", "0.0.0.0:8082"}, "/tmp/vorn_web_wide.out");
  int wait_status = 0;
  ASSERT_EQ(waitpid(open_wide, &wait_status, 0), open_wide);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 2);
  EXPECT_NE(file_text("/tmp/vorn_web_wide.out").find("needs a user and a password"), std::string::npos);
  ASSERT_EQ(std::system("uci set vorn_web.main.user=admin && uci set vorn_web.main.password='s3cret pass' && uci commit vorn_web"), 0);
  web_[1] = sim::start_program({"/usr/sbin/vorn_web", "-l", "0.0.0.0:8081"}, "/tmp/vorn_web_auth.out");
  ASSERT_TRUE(eventually([] { return status_of(http_get(kAuthPort, "/api/status")) != 0; }, 30)) << file_text("/tmp/vorn_web_auth.out");
  const struct {
    const char *header;
    int status;
  } logins[] = {
      {"", 401},
      {"Authorization: Basic YWRtaW46d3Jvbmc=\r\n", 401},           // admin:wrong
      {"Authorization: Basic YWRtaW46czNjcmV0IHBhc3M=\r\n", 200},   // admin:s3cret pass
      {"Authorization: Basic YWRtaW46czNjcmV0IHBhc3N4\r\n", 401},   // admin:s3cret passx
      {"Authorization: Bearer YWRtaW46czNjcmV0IHBhc3M=\r\n", 401},
  };
  for (const auto &login : logins) {
    EXPECT_EQ(status_of(http_get(kAuthPort, "/api/status", login.header)), login.status) << login.header;
    EXPECT_EQ(status_of(http_get(kAuthPort, "/", login.header)), login.status) << login.header;
  }

  // Guessing is throttled per client: after five wrong passwords every try waits, the right one
  // too; once the wait has passed the right password gets in.
  const std::string wrong = "Authorization: Basic YWRtaW46d3Jvbmc=\r\n", right = "Authorization: Basic YWRtaW46czNjcmV0IHBhc3M=\r\n";
  ASSERT_EQ(status_of(http_get(kAuthPort, "/api/status", right)), 200);
  int refused = 0, throttled = 0;
  for (int i = 0; i < 30; ++i) {
    const int status = status_of(http_get(kAuthPort, "/api/status", wrong));
    refused += status == 401;
    throttled += status == 429;
  }
  EXPECT_GE(refused, 6) << "five free tries, the sixth starts the wait";
  EXPECT_LE(refused, 8) << "each further try waits longer";
  EXPECT_EQ(refused + throttled, 30);
  const std::string waiting = http_get(kAuthPort, "/api/status", right);
  EXPECT_EQ(status_of(waiting), 429) << "the right password waits too";
  const std::size_t retry_at = waiting.find("Retry-After: ");
  ASSERT_NE(retry_at, std::string::npos) << waiting;
  const int wait_seconds = std::atoi(waiting.c_str() + retry_at + 13);
  EXPECT_GE(wait_seconds, 1);
  EXPECT_LE(wait_seconds, 60);
  sleep(static_cast<unsigned>(wait_seconds));
  EXPECT_EQ(status_of(http_get(kAuthPort, "/api/status", right)), 200) << "after the wait";
  // Commands need the login there too.
  Connection no_login(kAuthPort);
  no_login.send_text("POST /api/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: 37\r\nConnection: close\r\n\r\n{\"command\":\"permit_join\",\"enable\":true}");
  EXPECT_EQ(status_of(no_login.receive(5000)), 401);
}

// A request with its own Host header (and more header lines), answered and closed.
std::string request_with(int port, const std::string &method, const std::string &headers, const std::string &body = "") {
  Connection connection(port);
  connection.send_text(method + " HTTP/1.1\r\n" + headers + "Connection: close\r\n" +
                       (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body);
  return connection.receive(10000);
}

TEST_F(WebApi, AnswersOnlyItsOwnNamesAndTakesCommandsFromThePage) {
  start_gateway("{}");
  ASSERT_EQ(std::system("uci set vorn_web.main.name='Gateway.lan router.lan' && uci set vorn_web.main.user='' && "
                        "uci set vorn_web.main.password='' && uci commit vorn_web"), 0);
  web_[0] = sim::start_program({"/usr/sbin/vorn_web"}, "/tmp/vorn_web.out");
  ASSERT_TRUE(eventually([] { return body_of(http_get(kPort, "/api/sensors")).find(kSensor) != std::string::npos; }, 120))
      << file_text("/tmp/vorn_web.out");

  // DNS rebinding: a name that merely resolves to the router is refused; addresses and the
  // configured names are served.
  const struct {
    const char *host;
    int status;
  } hosts[] = {
      {"Host: 127.0.0.1:8080\r\n", 200}, {"Host: 192.168.1.1\r\n", 200}, {"Host: [::1]:8080\r\n", 200},
      {"Host: localhost:8080\r\n", 200}, {"Host: gateway.lan:8080\r\n", 200}, {"Host: GATEWAY.LAN.\r\n", 200},
      {"Host: attacker.example:8080\r\n", 421}, {"Host: attacker.example\r\n", 421},
      {"Host: gateway.lan.attacker.example\r\n", 421}, {"Host: 127.0.0.1:99999\r\n", 421}, {"Host: [::1\r\n", 421},
  };
  for (const auto &host : hosts) {
    const std::string answer = request_with(kPort, "GET /api/status", host.host);
    EXPECT_EQ(status_of(answer), host.status) << host.host << answer.substr(0, 200);
  }

  // Commands: checked before anything is sent; a good one is queued and its outcome, the daemon's
  // stored wish, comes on the event stream.
  const std::string json = "Host: 127.0.0.1:8080\r\nContent-Type: application/json\r\n";
  const std::string id = kSensor;
  const struct {
    const char *what;
    std::string headers, body;
    int status;
    const char *says;
  } commands[] = {
      {"not JSON", json, "{", 400, "JSON object"},
      {"unknown command", json, R"({"command":"format"})", 400, "unknown command"},
      {"no sensor", json, R"({"command":"remove"})", 400, "16 hexadecimal"},
      {"a sensor id that is none", json, R"({"command":"remove","id":"../../etc"})", 400, "16 hexadecimal"},
      {"unknown sensor", json, R"({"command":"remove","id":"00124B00FFFFFFFF"})", 404, "unknown sensor"},
      {"interval of text", json, R"({"command":"set_interval","id":")" + id + R"(","interval":"60"})", 400, "whole number"},
      {"interval zero", json, R"({"command":"set_interval","id":")" + id + R"(","interval":0})", 400, "whole number"},
      {"join without a choice", json, R"({"command":"permit_join"})", 400, "true or false"},
      {"a form, not JSON", "Host: 127.0.0.1:8080\r\nContent-Type: application/x-www-form-urlencoded\r\n", "a=b", 415, "application/json"},
      {"from another site", json + "Origin: http://attacker.example\r\n", R"({"command":"permit_join","enable":true})", 403, "another site"},
      {"through a proxy without a login", json + "X-Forwarded-For: 192.168.1.20\r\n", R"({"command":"permit_join","enable":true})", 403, "login"},
      {"too long", json, R"({"command":"permit_join","enable":true,"x":")" + std::string(1100, 'a') + "\"}", 413, "1024"},
      {"to an unknown name", "Host: attacker.example\r\nContent-Type: application/json\r\n", R"({"command":"permit_join","enable":true})", 421, ""},
  };
  for (const auto &c : commands) {
    const std::string answer = request_with(kPort, "POST /api/command", c.headers, c.body);
    EXPECT_EQ(status_of(answer), c.status) << c.what << "\n" << answer.substr(0, 300);
    EXPECT_NE(body_of(answer).find(c.says), std::string::npos) << c.what << "\n" << answer.substr(0, 300);
  }
  Connection stream(kPort);
  stream.send_text("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_NE(stream.receive(5000, 1).size(), 0u);
  const std::string set = request_with(kPort, "POST /api/command", json + "Origin: http://127.0.0.1:8080\r\n",
                                       R"({"command":"set_interval","id":")" + id + R"(","interval":120})");
  EXPECT_EQ(status_of(set), 202) << set;
  EXPECT_NE(body_of(set).find(R"("state":"queued")"), std::string::npos) << set;
  EXPECT_EQ(status_of(request_with(kPort, "POST /api/command", json, R"({"command":"permit_join","enable":true})")), 202);
  std::string events;
  ASSERT_TRUE(eventually([&] {
    events += stream.receive(500);
    return events.find("\"kind\":\"set_interval\"") != std::string::npos && events.find("\"kind\":\"permit_join\"") != std::string::npos;
  }, 30)) << events;
  EXPECT_NE(events.find(R"("kind":"set_interval","id":")" + id + R"(","state":"done","result":"stored by the daemon)"),
            std::string::npos) << events;
  EXPECT_NE(events.find(R"("kind":"permit_join","state":"done")"), std::string::npos) << events;
  EXPECT_EQ(sim::test::shell("uci -q get sensorlist.@" + id + "[].EventIntervalUserWanted"), "120\n");

  // HTTPS with a certificate file and its key: the status, an event stream and the Host check
  // over TLS, checked against the certificate; no plain HTTP on that port. A file that cannot be
  // read stops vorn_web before it serves anything.
  ASSERT_EQ(std::system("mkdir -p /tmp/tls && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                        "-keyout /tmp/tls/key.pem -out /tmp/tls/cert.pem -days 2 -subj /CN=gateway.lan "
                        "-addext subjectAltName=IP:127.0.0.1,DNS:gateway.lan >/tmp/tls/openssl.out 2>&1"), 0)
      << file_text("/tmp/tls/openssl.out");
  ASSERT_EQ(std::system("uci set vorn_web.main.cert=/tmp/tls/missing.pem && uci set vorn_web.main.key=/tmp/tls/key.pem && "
                        "uci commit vorn_web"), 0);
  const pid_t no_cert = sim::start_program({"/usr/sbin/vorn_web", "-l", "127.0.0.1:8443"}, "/tmp/vorn_web_tls.out");
  int wait_status = 0;
  ASSERT_EQ(waitpid(no_cert, &wait_status, 0), no_cert);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 1) << file_text("/tmp/vorn_web_tls.out");
  EXPECT_NE(file_text("/tmp/vorn_web_tls.out").find("cannot read /tmp/tls/missing.pem"), std::string::npos);
  ASSERT_EQ(std::system("uci set vorn_web.main.cert=/tmp/tls/cert.pem && uci commit vorn_web"), 0);
  outputs_[1] = "/tmp/vorn_web_tls.out";
  web_[1] = sim::start_program({"/usr/sbin/vorn_web", "-l", "127.0.0.1:8443"}, outputs_[1]);
  // (Its first answer already holds a look at the gateway, not an empty status.)
  const std::string curl = "curl -sS --cacert /tmp/tls/cert.pem --resolve gateway.lan:8443:127.0.0.1 ";
  const std::string get_status = curl + "-o /tmp/tls/status.json -w '%{http_code}' https://127.0.0.1:8443/api/status 2>/dev/null";
  ASSERT_TRUE(eventually([&] { return sim::test::shell(get_status) == "200"; }, 30)) << file_text("/tmp/vorn_web_tls.out");
  EXPECT_NE(agents::string_member(agents::member(agents::parse_json(file_text("/tmp/tls/status.json")).get(), "web"), "source"), "")
      << file_text("/tmp/tls/status.json");
  EXPECT_TRUE(eventually([&] {
    const agents::Json status = agents::parse_json(sim::test::shell(get_status) == "200" ? file_text("/tmp/tls/status.json") : "");
    return agents::string_member(agents::member(status.get(), "web"), "source") == "daemon";
  }, 30)) << file_text("/tmp/tls/status.json");
  EXPECT_EQ(sim::test::shell(curl + "-o /dev/null -w '%{http_code}' https://gateway.lan:8443/api/sensors"), "200");
  EXPECT_EQ(sim::test::shell(curl + "-o /dev/null -w '%{http_code}' -H 'Host: attacker.example' https://127.0.0.1:8443/api/status"),
            "421");
  EXPECT_NE(sim::test::shell(curl + "-N --max-time 3 https://127.0.0.1:8443/api/events 2>/dev/null").find("event: ready"),
            std::string::npos);
  EXPECT_EQ(status_of(http_get(kTlsPort, "/api/status", "", 3000)), 0) << "no plain HTTP on the HTTPS port";
  EXPECT_EQ(sim::test::shell(curl + "-o /dev/null -w '%{http_code}' https://127.0.0.1:8443/api/status"), "200")
      << "still serving after a plain request";
}

}  // namespace
