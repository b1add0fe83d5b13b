// sl_wis2 subscribe: listen to the broker for a fixed time, archive every
// notification and the payload it links to, and write the coverage and
// latency record.

#include "subscribe.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "broker.hpp"
#include "commands.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/time.hpp"
#include "sl_obs/files.hpp"
#include "sl_obs/record.hpp"
#include "sl_obs/seam.hpp"
#include "sl_obs/wis2/integrity.hpp"
#include "sl_obs/wis2/notification.hpp"
#include "sl_store/error.hpp"

namespace sl_wis2 {

namespace fs = std::filesystem;
namespace wis2 = sl_obs::wis2;
using sl_nexrad::s3::fail;
using sl_nexrad::s3::Instant;
using sl_obs::record::Json;
using sl_store::error::os_error_text;

DelayStats stats(std::vector<std::int64_t>& values) {
  std::sort(values.begin(), values.end());
  DelayStats s;
  s.count = values.size();
  if (values.empty()) return s;
  s.min_s = values.front();
  s.median_s = values[values.size() / 2];
  s.max_s = values.back();
  return s;
}

Result<std::string> download(sl_nexrad::s3::HttpAgent& agent, std::string_view url) {
  const std::string shown = sl_nexrad::s3::without_userinfo(url);
  auto answer = agent.get(url, kPayloadLimit);
  if (!answer) return fail("GET " + shown + ": " + answer.error().message);
  const int status = answer->head.status;
  if (status < 200 || status > 299) {
    return fail("GET " + shown + " answered HTTP " + std::to_string(status));
  }
  if (answer->body_error) return fail("reading " + shown + ": " + answer->body_error->message);
  return std::move(answer->body);
}

namespace {

// Everything one run holds until the record is written.
struct Run {
  Run(const Options& o, const Settings& s, fs::path d)
      : options(o), settings(s), dir(std::move(d)) {}
  const Options& options;
  const Settings& settings;
  fs::path dir;
  Broker* broker = nullptr;
  sl_nexrad::s3::HttpAgent* agent = nullptr;
  Clock::time_point deadline;
  Clock::time_point last_keep_alive;
  Coverage coverage;
  std::vector<Notification> notifications;
  std::vector<std::int64_t> publication_delays;
  std::vector<std::int64_t> transport_delays;
  std::uint64_t attempts = 0;
  /// Set when listening ends on a broken connection; no packet is sent then.
  std::optional<std::string> disconnected;
};

// The deadline `seconds` after `start`, capped at the clock's last instant.
Clock::time_point deadline_after(Clock::time_point start, std::uint64_t seconds) {
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start);
  if (seconds >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return start + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

double seconds_of(Clock::duration d) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// A send while listening; a failure ends listening with its text.
void send_or_disconnect(Run& run, std::string_view bytes) {
  if (run.disconnected) return;
  if (auto sent = run.broker->send(bytes); !sent) run.disconnected = sent.error().message;
}

void keep_alive_if_due(Run& run) {
  const Clock::time_point now = Clock::now();
  if (run.disconnected || now - run.last_keep_alive < run.settings.keep_alive) return;
  send_or_disconnect(run, wis2::kPingreq);
  run.last_keep_alive = Clock::now();
}

Result<void> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return {};
}

Result<void> write_into(const fs::path& dir, const std::string& name, std::string_view bytes,
                        fs::path& written) {
  if (auto made = create_dirs(dir); !made) return made;
  written = dir / name;
  if (auto w = sl_obs::write_file(written, bytes); !w) return fail(os_error_text(w.error()));
  return {};
}

// Downloads, stores and verifies the payload a notification links to.
Result<void> payload_step(Run& run, Notification& entry, const std::string& href,
                          const std::string& stamp) {
  Coverage& c = run.coverage;
  const bool capped = run.options.max_downloads && run.attempts >= *run.options.max_downloads;
  if (run.options.no_download || capped || Clock::now() >= run.deadline) {
    ++c.downloads_skipped;
    return {};
  }
  keep_alive_if_due(run);
  ++run.attempts;
  auto body = download(*run.agent, href);
  if (!body) {
    ++c.download_failures;
    entry.download_error = body.error().message;
    return {};
  }
  const std::string name = stamp + "-" + wis2::sanitise(wis2::payload_name(href, entry.data_id));
  fs::path path;
  if (auto w = write_into(run.dir / "payloads" / entry.centre, name, *body, path); !w) return w;
  ++c.payloads_downloaded;
  c.payloads_bytes += body->size();
  entry.payload_bytes = body->size();
  entry.payload_sha256 = sl_nexrad::s3::hex_sha256(*body);
  entry.payload_path = sl_obs::absolute_uri(path);
  std::optional<bool> verified;
  if (entry.integrity_method && entry.integrity_value) {
    verified = wis2::verify_integrity(*entry.integrity_method, *entry.integrity_value, *body);
  }
  if (!verified) {
    ++c.integrity_unchecked;
  } else if (*verified) {
    ++c.integrity_verified;
  } else {
    ++c.integrity_failed;
  }
  entry.integrity_verified = verified;
  return {};
}

// Whole seconds from `from` to `to`, truncated toward zero.
std::int64_t delay_s(Instant from, Instant to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

Result<void> handle_publish(Run& run, const wis2::Publish& publish) {
  if (publish.qos != 0 && publish.packet_id) {
    send_or_disconnect(run, wis2::puback_packet(*publish.packet_id));
  }
  const Instant receipt = sl_nexrad::s3::now_utc();
  const std::string stamp = sl_obs::seam::stamp_time_ns(receipt);
  Coverage& c = run.coverage;
  ++c.messages;
  const wis2::TopicParts parts = wis2::topic_parts(publish.topic);
  ++c.messages_by_centre[parts.centre];
  ++c.messages_by_topic_suffix[parts.suffix];
  const fs::path centre_dir = run.dir / "messages" / parts.centre;
  fs::path message_path;

  std::optional<nlohmann::json> value = wis2::read_json(publish.payload);
  if (!value) {
    ++c.messages_not_json;
    return write_into(centre_dir, stamp + "-notjson.bin", publish.payload, message_path);
  }
  const wis2::NotificationFields f = wis2::fields_of(*value);
  value.reset();
  Notification entry;
  entry.topic = publish.topic;
  entry.centre = parts.centre;
  entry.topic_suffix = parts.suffix;
  entry.message_id = f.id.value_or("");
  entry.data_id = f.data_id.value_or("");
  entry.datetime = f.datetime;
  entry.pubtime = f.pubtime;
  entry.received = sl_obs::seam::seam_time(receipt);
  if (f.href) entry.canonical_href = sl_nexrad::s3::without_userinfo(*f.href);
  entry.canonical_type = f.type;
  entry.integrity_method = f.integrity_method;
  entry.integrity_value = f.integrity_value;
  if (!f.href) ++c.messages_without_canonical_link;
  if (f.type) ++c.payload_types[*f.type];

  if (f.pubtime) {
    if (auto pubtime = sl_nexrad::s3::parse_time(*f.pubtime)) {
      if (f.datetime) {
        if (auto report = wis2::first_instant(*f.datetime)) {
          entry.publication_delay_s = delay_s(*report, *pubtime);
          run.publication_delays.push_back(*entry.publication_delay_s);
        }
      }
      entry.transport_delay_s = delay_s(*pubtime, receipt);
      run.transport_delays.push_back(*entry.transport_delay_s);
    }
  }

  const std::string name = stamp + "-" + wis2::sanitise(f.id.value_or("noid")) + ".json";
  if (auto w = write_into(centre_dir, name, publish.payload, message_path); !w) return w;
  entry.message_path = sl_obs::absolute_uri(message_path);
  if (f.href) {
    if (auto step = payload_step(run, entry, *f.href, stamp); !step) return step;
  }
  run.notifications.push_back(std::move(entry));
  return {};
}

using sl_obs::record::or_null;

Json stats_json(const DelayStats& s) {
  Json j;
  j["count"] = s.count;
  j["min_s"] = or_null(s.min_s);
  j["median_s"] = or_null(s.median_s);
  j["max_s"] = or_null(s.max_s);
  return j;
}

Json notification_json(const Notification& n) {
  Json j;
  j["topic"] = n.topic;
  j["centre"] = n.centre;
  j["topic_suffix"] = n.topic_suffix;
  j["message_id"] = n.message_id;
  j["data_id"] = n.data_id;
  j["datetime"] = or_null(n.datetime);
  j["pubtime"] = or_null(n.pubtime);
  j["received"] = n.received;
  j["canonical_href"] = or_null(n.canonical_href);
  j["canonical_type"] = or_null(n.canonical_type);
  j["integrity_method"] = or_null(n.integrity_method);
  j["integrity_value"] = or_null(n.integrity_value);
  j["publication_delay_s"] = or_null(n.publication_delay_s);
  j["transport_delay_s"] = or_null(n.transport_delay_s);
  j["message_path"] = n.message_path;
  j["payload_path"] = or_null(n.payload_path);
  j["payload_bytes"] = or_null(n.payload_bytes);
  j["payload_sha256"] = or_null(n.payload_sha256);
  j["integrity_verified"] = or_null(n.integrity_verified);
  j["download_error"] = or_null(n.download_error);
  return j;
}

Json coverage_json(const Coverage& c) {
  Json j;
  j["messages"] = c.messages;
  j["messages_not_json"] = c.messages_not_json;
  j["messages_without_canonical_link"] = c.messages_without_canonical_link;
  j["payloads_downloaded"] = c.payloads_downloaded;
  j["payloads_bytes"] = c.payloads_bytes;
  j["download_failures"] = c.download_failures;
  j["downloads_skipped"] = c.downloads_skipped;
  j["integrity_verified"] = c.integrity_verified;
  j["integrity_failed"] = c.integrity_failed;
  j["integrity_unchecked"] = c.integrity_unchecked;
  j["messages_by_centre"] = sl_obs::record::object_of(c.messages_by_centre);
  j["messages_by_topic_suffix"] = sl_obs::record::object_of(c.messages_by_topic_suffix);
  j["payload_types"] = sl_obs::record::object_of(c.payload_types);
  return j;
}

struct Timing {
  Instant started_at;
  double listened_s = 0;
  double connect_wall_s = 0;
  double subscribe_wall_s = 0;
};

Json record_of(Run& run, const Timing& t) {
  const DelayStats publication = stats(run.publication_delays);
  const DelayStats transport = stats(run.transport_delays);
  Json r;
  r["schema"] = "nimbo-obs.wis2-subscribe.v1";
  r["status"] = run.coverage.messages > 0 ? "READY" : "EMPTY";
  r["broker"] = broker_text(run.options, run.settings);
  r["topics"] = run.options.filters();
  r["started_at"] = sl_obs::seam::seam_time(t.started_at);
  r["listened_s"] = sl_obs::record::number_or_null(t.listened_s);
  r["connect_wall_s"] = sl_obs::record::number_or_null(t.connect_wall_s);
  r["subscribe_wall_s"] = sl_obs::record::number_or_null(t.subscribe_wall_s);
  r["disconnected"] = or_null(run.disconnected);
  r["out_dir"] = sl_obs::absolute_uri(run.dir);
  r["coverage"] = coverage_json(run.coverage);
  r["publication_delay_s"] = stats_json(publication);
  r["transport_delay_s"] = stats_json(transport);
  r["latency_behind_real_time_s"] = publication.median_s && transport.median_s
                                        ? Json(*publication.median_s + *transport.median_s)
                                        : Json(nullptr);
  r["latency_basis"] =
      "median (pubtime - report datetime) + median (receipt - pubtime) over the listened window";
  r["messages_per_minute"] =
      static_cast<double>(run.coverage.messages) / std::max(t.listened_s / 60.0, 0.000000001);
  r["decoded_into_table"] = false;
  r["note"] =
      "payloads are archived and counted as bytes here; `sl_wis2 table --archive DIR` decodes "
      "them into the neutral table";
  Json list = Json::array();
  for (const Notification& n : run.notifications) list.push_back(notification_json(n));
  r["notifications"] = std::move(list);
  return r;
}

}  // namespace

Result<std::string> cmd_subscribe(const Options& options, const Settings& settings) {
  if (!options.out) return fail("--out DIR is required");
  Run run(options, settings, fs::path(*options.out));
  {
    std::error_code ec;
    fs::create_directories(run.dir / "messages", ec);
    if (ec) return fail("cannot create " + *options.out + ": " + os_error_text(ec.value()));
  }
  if (auto made = create_dirs(run.dir / "payloads"); !made) return std::unexpected(made.error());
  const std::uint64_t seconds = options.seconds.value_or(600);

  auto shake = handshake(options, settings);
  if (!shake) return std::unexpected(shake.error());
  sl_nexrad::s3::HttpAgent agent = sl_nexrad::s3::build_agent(settings.agent);
  run.broker = &shake->broker;
  run.agent = &agent;

  const Clock::time_point start = Clock::now();
  Timing timing;
  timing.started_at = sl_nexrad::s3::now_utc();
  timing.connect_wall_s = shake->connect_wall_s;
  timing.subscribe_wall_s = shake->subscribe_wall_s;
  run.deadline = deadline_after(start, seconds);
  run.last_keep_alive = Clock::now();

  while (!run.disconnected && Clock::now() < run.deadline) {
    keep_alive_if_due(run);
    if (run.disconnected) break;
    auto packets = run.broker->poll();
    if (!packets) {
      run.disconnected = packets.error().message;
      break;
    }
    for (const Packet& p : *packets) {
      const auto* publish = std::get_if<wis2::Publish>(&p);
      if (publish == nullptr) continue;
      if (auto handled = handle_publish(run, *publish); !handled) {
        return std::unexpected(handled.error());
      }
    }
  }
  (void)run.broker->send(wis2::kDisconnect);  // a failed goodbye changes nothing
  timing.listened_s = seconds_of(Clock::now() - start);

  const std::string text = sl_obs::record::record_text(record_of(run, timing));
  if (auto w = sl_obs::write_file(run.dir / "record.json", text); !w) {
    return fail("cannot write the record: " + os_error_text(w.error()));
  }
  return text;
}

}  // namespace sl_wis2
