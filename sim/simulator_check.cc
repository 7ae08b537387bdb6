// The check family: the device check, with measurements that vary with the
// seed.
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "sim/simulator.h"
#include "sim/simulator_internal.h"

namespace kalmet::sim {
namespace {

// What the check measured.
struct Measures {
  // Round-trip times in milliseconds, images per second, and processor busy percent.
  int server_ms, socket_ms, fps, load;
  // Screen size, copied from settings_.
  std::uint32_t width, height;
};

// A message text with %1, %2 and so on as placeholders, and, when given, the array of values that
// fill them in order.
Json::Value Text(const std::string& t, Json::Value args = Json::Value()) {
  Json::Value v(Json::objectValue);
  v["text"] = t;
  if (!args.isNull()) v["args"] = args;
  return v;
}

Json::Value List(std::initializer_list<Json::Value> items) {
  Json::Value a(Json::arrayValue);
  for (const Json::Value& i : items) a.append(i);
  return a;
}

// One checked point: its verdict, what was found, advice to act on, and the raw numbers.
Json::Value Point(const char* id, const char* verdict, Json::Value findings,
                  Json::Value advice, Json::Value details) {
  Json::Value p(Json::objectValue);
  p["id"] = id;
  p["verdict"] = verdict;
  p["findings"] = findings;
  p["advice"] = advice;
  p["details"] = details;
  return p;
}

Json::Value CheckPoints(const Measures& m) {
  // An empty object that is copied into each point's own details, so each point reports only its
  // own numbers; points without numbers share the empty one.
  Json::Value details(Json::objectValue);
  Json::Value server_details = details;
  server_details["answer_ms"] = m.server_ms;
  server_details["websocket_ms"] = m.socket_ms;
  Json::Value encoding_details = details;
  encoding_details["fps"] = m.fps;
  Json::Value perf_details = details;
  perf_details["load_percent"] = m.load;

  Json::Value points(Json::arrayValue);
  points.append(Point("permissions", "passed",
                      List({Text("Kalmet has what it needs from the system.")}),
                      List({}), details));
  points.append(
      Point("server", "passed",
            List({Text("The server answered in %1 ms, the WebSocket connection "
                       "opened in %2 ms.",
                       List({m.server_ms, m.socket_ms}))}),
            List({}), server_details));
  // The network point is the only one not passed, and Check sets the report verdict to watch in
  // line with it.
  points.append(Point(
      "network", "watch",
      List({Text("%1 of the %2 relays were reached. Not reached: %3.",
                 List({2, 3, "relay3.kalmet.example:443"})),
            Text("The public address of this computer was found.")}),
      List({Text("Ask your network administrator to let UDP, or TCP and TLS "
                 "on port 443, reach the media servers.")}),
      details));
  // The screen size is stored as unsigned 32-bit, so it is wrapped in Json::UInt for the Json
  // array.
  points.append(
      Point("encoding", "passed",
            List({Text("%1 encodes this %2x%3 screen at %4 images per second.",
                       List({"Simulated encoder", Json::UInt(m.width),
                             Json::UInt(m.height), m.fps}))}),
            List({}), encoding_details));
  points.append(Point("devices", "passed",
                      List({Text("%1 microphones, %2 audio outputs, %3 "
                                 "cameras.",
                                 List({1, 2, 1}))}),
                      List({}), details));
  points.append(
      Point("performance", "passed",
            List({Text("%1 cores, %2 GB of memory, the processor is %3% busy.",
                       List({8, 16, m.load}))}),
            List({}), perf_details));
  return points;
}

}  // namespace

Outcome Simulator::Check(const Json::Value& /*args*/) {
  Measures m;
  // The draws from random_ happen in this fixed order, so reordering them changes the values each
  // measure gets from the same sequence. Ranges: server 20 to 79 ms, socket 10 to 49 ms above
  // server, fps 24 to 60, load 5 to 34 percent.
  m.server_ms = 20 + static_cast<int>(random_() % 60);
  m.socket_ms = m.server_ms + 10 + static_cast<int>(random_() % 40);
  m.fps = 24 + static_cast<int>(random_() % 37);
  m.load = 5 + static_cast<int>(random_() % 30);
  m.width = settings_.width;
  m.height = settings_.height;
  Json::Value report(Json::objectValue);
  report["points"] = CheckPoints(m);
  // "SIM-" plus four digits from 0000 to 9999 plus the terminator takes 9 bytes, within the 16
  // reserved.
  char code[16];
  std::snprintf(code, sizeof code, "SIM-%04u",
                static_cast<unsigned>(random_() % 10000));
  report["verdict"] = "watch";
  report["code"] = code;
  report["limited"] = false;
  Outcome o = Ok(report);
  // The reply is delayed by settings_.check_ms, as if the check took that long.
  o.delay_ms = settings_.check_ms;
  return o;
}

}  // namespace kalmet::sim
