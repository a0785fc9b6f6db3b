// vorn_web's API against the running gateway: every refusal (unknown sensor, bad channel, paths
// that climb out of the page's folder or name what it does not serve, oversized requests), the
// bounds on streams and slow clients, and basic authentication.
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

constexpr int kPort = 8080, kAuthPort = 8081;
constexpr const char *kSensor = "00124B0001A2B301";  // two channels in the demo's network
constexpr const char *kWww = "/tmp/www";

class WebApi : public sim::test::GatewayRun {
 protected:
  void TearDown() override {
    web::test::stop_web(web_[0], "/tmp/vorn_web.out");
    web::test::stop_web(web_[1], "/tmp/vorn_web_auth.out");
    GatewayRun::TearDown();
  }
  pid_t web_[2] = {-1, -1};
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
  // The page's folder, with what must never be served beside it: a hidden file, a subfolder, a
  // link out, and a file next to the folder.
  ASSERT_EQ(std::system("rm -rf /tmp/www && cp -r /usr/share/vorn_web/www /tmp/www && echo secret > /tmp/www/.hidden && "
                        "mkdir /tmp/www/sub && echo secret > /tmp/www/sub/page.html && "
                        "ln -s /etc/passwd /tmp/www/passwd.html && echo secret > /tmp/outside.html"), 0);
  web_[0] = sim::start_program({"/usr/sbin/vorn_web", "-w", kWww}, "/tmp/vorn_web.out");
  ASSERT_TRUE(eventually([] {
    const sim::Json sensors = sim::parse_json(body_of(http_get(kPort, "/api/sensors")));
    const std::string text = sim::json_text(sensors.get());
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
    post.send_text("POST /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(status_of(post.receive(5000)), 405);
  }

  // Bounds: at most four event streams; a fifth is refused while the API still answers.
  std::vector<std::unique_ptr<Connection>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(std::make_unique<Connection>(kPort));
    streams.back()->send_text("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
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
    idle.back()->send_text("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n");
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
  open_at_stop_->send_text("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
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
}

}  // namespace
