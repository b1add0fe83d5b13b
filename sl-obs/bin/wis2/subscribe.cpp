// sl_wis2 subscribe: listen to the broker for a fixed time, archive every
// notification and the payload it links to, and write the coverage and
// latency record.

#include "subscribe.hpp"

#include <filesystem>

#include "broker.hpp"
#include "commands.hpp"
#include "sl_nexrad/digest.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_nexrad/time.hpp"
#include "sl_obs/files.hpp"
#include "sl_obs/seam.hpp"
#include "sl_obs/wis2/integrity.hpp"
#include "sl_obs/wis2/notification.hpp"
#include "sl_store/error.hpp"
#include "sl_store/output.hpp"

namespace sl_wis2 {

namespace fs = std::filesystem;
namespace wis2 = sl_obs::wis2;
using sl_nexrad::s3::fail;
using sl_nexrad::s3::Instant;
using sl_store::error::os_error_text;

namespace {

// The lock file a run holds inside its archive. The table command reads only
// the record files and the two trees of messages and payloads, so it never
// takes the lock file for an archived file.
constexpr std::string_view kArchiveLock = ".archive.lock";

// True when `url` begins with the scheme "https" (in any case) and "://".
bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  // The length test comes first because the loop reads eight characters of the URL without
  // checking its end.
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

Result<std::string> download(sl_nexrad::s3::HttpAgent& agent, std::string_view url) {
  // Error texts from here end up in the archive's record as download_error, so they carry this
  // form of the URL; the request itself uses the full one.
  const std::string shown = sl_nexrad::s3::without_userinfo(url);
  if (!is_https(url)) return fail("GET " + shown + ": " + std::string(kNotHttps));
  auto answer = agent.get(url, kPayloadLimit, sl_nexrad::s3::BodyForm::as_published);
  if (!answer) return fail("GET " + shown + ": " + answer.error().message);
  const int status = answer->head.status;
  if (status < 200 || status > 299) {
    return fail("GET " + shown + " answered HTTP " + std::to_string(status));
  }
  // A broken body is tested before an empty one, so a transfer that fails ahead of its first byte
  // is reported as a reading failure and not as an answer without a body.
  if (answer->body_error) return fail("reading " + shown + ": " + answer->body_error->message);
  if (answer->body.empty()) {
    return fail("GET " + shown + " answered HTTP " + std::to_string(status) + " " +
                std::string(kNoBody));
  }
  // The move hands over the buffer; returning the member plainly would copy up to 32 MiB.
  return std::move(answer->body);
}

namespace {

// Everything one run holds until the record is written.
struct Run {
  Run(const Options& o, const Settings& s, fs::path d)
      : options(o), settings(s), dir(std::move(d)) {}
  // Both are references into the caller's arguments, so a Run must not outlive the command that
  // made it.
  const Options& options;
  const Settings& settings;
  fs::path dir;
  // Run does not own the broker, the agent or the record writer. They are locals of cmd_subscribe,
  // which sets these pointers before the first packet is handled.
  Broker* broker = nullptr;
  sl_nexrad::s3::HttpAgent* agent = nullptr;
  // Reaching it ends listening and also stops new downloads for messages still being worked
  // through.
  Clock::time_point deadline;
  Clock::time_point last_keep_alive;
  wis2::RecordWriter* record = nullptr;
  Coverage coverage;
  std::vector<std::int64_t> publication_delays;
  std::vector<std::int64_t> transport_delays;
  // Downloads started, failed ones included; this is what --max-downloads limits.
  std::uint64_t attempts = 0;
  /// Set when listening ends on a broken connection; no packet is sent then.
  std::optional<std::string> disconnected;
};

// The deadline `seconds` after `start`, capped at the clock's last instant.
Clock::time_point deadline_after(Clock::time_point start, std::uint64_t seconds) {
  // The seconds left on the clock are compared first, because adding a huge count to the start
  // would overflow. With 600 the result is start plus ten minutes; with the largest 64-bit value
  // it is the clock's last instant.
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start);
  if (seconds >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return start + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// A send while listening; a failure ends listening with its text.
void send_or_disconnect(Run& run, std::string_view bytes) {
  // Once a failure is noted, later sends do nothing, so the first error text is the one the record
  // shows.
  if (run.disconnected) return;
  if (auto sent = run.broker->send(bytes); !sent) run.disconnected = sent.error().message;
}

// Called before each poll and before each download, as either may take a while. Only pings move
// last_keep_alive; an acknowledgement sent in between does not postpone the next ping.
void keep_alive_if_due(Run& run) {
  const Clock::time_point now = Clock::now();
  if (run.disconnected || now - run.last_keep_alive < run.settings.keep_alive) return;
  send_or_disconnect(run, wis2::kPingreq);
  run.last_keep_alive = Clock::now();
}

// A directory that already exists is no error, so this can run for every message.
Result<void> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(sl_nexrad::text::path_text(dir) + ": " + os_error_text(ec.value()));
  return {};
}

// The path goes back through `written`, which is set only once the directory exists. An error from
// here travels up through handle_publish and ends the run, unlike a failed download.
Result<void> write_into(const fs::path& dir, const std::string& name, std::string_view bytes,
                        fs::path& written) {
  if (auto made = create_dirs(dir); !made) return made;
  written = dir / name;
  if (auto w = sl_obs::write_file(written, bytes); !w) {
    return fail(sl_nexrad::text::path_text(written) + ": " + os_error_text(w.error()));
  }
  return {};
}

// A failure of the record's writer, which does not name the record.
sl_nexrad::s3::Error about_record(const fs::path& dir, sl_nexrad::s3::Error error) {
  return sl_nexrad::s3::concerning(sl_nexrad::text::path_text(dir / "record.json"),
                                   std::move(error));
}

// Downloads, stores and verifies the payload a notification links to.
Result<void> payload_step(Run& run, Notification& entry, const std::string& href,
                          const std::string& stamp) {
  Coverage& c = run.coverage;
  // A limit of 0 skips every download, since 0 attempts already reach it. With a limit of 2 the
  // third link is skipped even if the first two failed.
  const bool capped = run.options.max_downloads && run.attempts >= *run.options.max_downloads;
  if (run.options.no_download || capped || Clock::now() >= run.deadline) {
    ++c.downloads_skipped;
    return {};
  }
  keep_alive_if_due(run);
  ++run.attempts;
  auto body = download(*run.agent, href);
  // A failed download is a result to record, not an error of the run: the entry keeps the text and
  // is still added.
  if (!body) {
    ++c.download_failures;
    entry.download_error = body.error().message;
    return {};
  }
  // The stamp is the one in the notification's file name, so the two files of a message can be
  // matched by eye.
  const std::string name = stamp + "-" + wis2::sanitise(wis2::payload_name(href, entry.data_id));
  fs::path path;
  if (auto w = write_into(run.dir / "payloads" / entry.centre, name, *body, path); !w) return w;
  ++c.payloads_downloaded;
  c.payloads_bytes += body->size();
  entry.payload_bytes = body->size();
  entry.payload_sha256 = sl_nexrad::s3::hex_sha256(*body);
  entry.payload_path = sl_obs::absolute_uri(path);
  // Three outcomes: empty means the check could not be made, for example because the method or the
  // value is missing. A payload that fails the check stays on disk and still counts as downloaded;
  // the table command later refuses it by this flag.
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
  // The result is negative when `to` is the earlier instant. 90.7 seconds give 90, and -0.5 gives
  // 0.
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// Acknowledges, counts, stores the message, fetches its payload, then adds the entry. The
// acknowledgement goes first so that it does not wait for the disk or a download. An error
// returned from here stops the whole run.
Result<void> handle_publish(Run& run, const wis2::Publish& publish) {
  if (publish.qos != 0 && publish.packet_id) {
    send_or_disconnect(run, wis2::puback_packet(*publish.packet_id));
  }
  // One reading of the clock serves the file names, the received time and the transport delay, so
  // they agree with each other.
  const Instant receipt = sl_nexrad::s3::now_utc();
  const std::string stamp = sl_obs::seam::stamp_time_ns(receipt);
  Coverage& c = run.coverage;
  ++c.messages;
  const wis2::TopicParts parts = wis2::topic_parts(publish.topic);
  ++c.messages_by_centre[parts.centre];
  ++c.messages_by_topic_suffix[parts.suffix];
  const fs::path centre_dir = run.dir / "messages" / parts.centre;
  fs::path message_path;

  // Bytes that are not JSON are kept as they came but get no entry in the record, only a count.
  // The table command knows such files by the name ending used here and does not report them as
  // unlisted.
  std::optional<nlohmann::json> value = wis2::read_json(publish.payload);
  if (!value) {
    ++c.messages_not_json;
    return write_into(centre_dir, stamp + "-notjson.bin", publish.payload, message_path);
  }
  // The fields move into the entry: an over-long text is held once.
  wis2::NotificationFields f = wis2::fields_of(*value);
  value.reset();
  Notification entry;
  entry.topic = publish.topic;
  entry.centre = parts.centre;
  entry.topic_suffix = parts.suffix;
  // The name must be built before the id is moved into the entry below, or it would be made from a
  // moved-from text.
  const std::string name =
      stamp + "-" + wis2::sanitise(f.id ? std::string_view(*f.id) : std::string_view("noid")) +
      ".json";
  entry.message_id = std::move(f.id).value_or("");
  entry.data_id = std::move(f.data_id).value_or("");
  entry.datetime = std::move(f.datetime);
  entry.pubtime = std::move(f.pubtime);
  entry.received = sl_obs::seam::seam_time(receipt);
  // The entry gets the link without its userinfo, while the download further down still needs the
  // full one, so href is not moved out.
  if (f.href) entry.canonical_href = sl_nexrad::s3::without_userinfo(*f.href);
  entry.canonical_type = std::move(f.type);
  entry.integrity_method = std::move(f.integrity_method);
  entry.integrity_value = std::move(f.integrity_value);
  if (!f.href) ++c.messages_without_canonical_link;
  if (entry.canonical_type) ++c.payload_types[*entry.canonical_type];

  // Both delays need a readable pubtime; the publication delay also needs a datetime. With a
  // report at 12:00:00, published at 12:03:20 and received at 12:03:25, they are 200 and 5
  // seconds.
  if (entry.pubtime) {
    if (auto pubtime = sl_nexrad::s3::parse_time(*entry.pubtime)) {
      if (entry.datetime) {
        if (auto report = wis2::first_instant(*entry.datetime)) {
          entry.publication_delay_s = delay_s(*report, *pubtime);
          run.publication_delays.push_back(*entry.publication_delay_s);
        }
      }
      entry.transport_delay_s = delay_s(*pubtime, receipt);
      run.transport_delays.push_back(*entry.transport_delay_s);
    }
  }

  // The notification is on disk before its payload is asked for, so a failed download does not
  // lose it.
  if (auto w = write_into(centre_dir, name, publish.payload, message_path); !w) return w;
  entry.message_path = sl_obs::absolute_uri(message_path);
  if (f.href) {
    if (auto step = payload_step(run, entry, *f.href, stamp); !step) return step;
  }
  // The entry is added last because payload_step fills in its payload, digest and error fields.
  if (auto added = run.record->add(std::move(entry)); !added) {
    return std::unexpected(about_record(run.dir, added.error()));
  }
  return {};
}

struct Timing {
  Instant started_at;
  double listened_s = 0;
  double connect_wall_s = 0;
  double subscribe_wall_s = 0;
};

// Moves the counters and delay lists out of the run, so call it once, after the last message is
// handled.
wis2::RecordHead head_of(Run& run, const Timing& t) {
  wis2::RecordHead h;
  h.broker = broker_text(run.options, run.settings);
  h.topics = run.options.filters();
  h.started_at = sl_obs::seam::seam_time(t.started_at);
  h.listened_s = t.listened_s;
  h.connect_wall_s = t.connect_wall_s;
  h.subscribe_wall_s = t.subscribe_wall_s;
  h.disconnected = run.disconnected;
  h.out_dir = sl_obs::absolute_uri(run.dir);
  h.coverage = std::move(run.coverage);
  h.publication_delays = std::move(run.publication_delays);
  h.transport_delays = std::move(run.transport_delays);
  return h;
}

}  // namespace

// The order matters: hold the archive, connect, move the old record aside, listen, finish the
// record, and only then keep what was made.
Result<std::string> cmd_subscribe(const Options& options, const Settings& settings) {
  if (!options.out) return fail("--out DIR is required");
  Run run(options, settings, fs::path(*options.out));
  // One run at a time adds to an archive: a second one would move the first
  // one's record aside and write a record that misses its files.
  sl_store::output::HoldSpec spec;
  spec.output = *options.out;
  spec.make = run.dir;
  spec.lock = run.dir / kArchiveLock;
  spec.targets = {run.dir / "record.json"};
  auto hold = sl_store::output::Hold::take(spec);
  if (!hold) return fail(std::move(hold.error()));
  std::vector<sl_store::output::MadeDirectories> inside;
  for (const char* sub : {"messages", "payloads"}) {
    auto made = sl_store::output::MadeDirectories::create(run.dir / sub);
    if (!made) return fail("cannot create " + *options.out + ": " + os_error_text(made.error()));
    inside.push_back(std::move(*made));
  }
  const std::uint64_t seconds = options.seconds.value_or(600);

  // Connecting comes before the earlier record is touched, so a broker that cannot be reached
  // leaves that record in place.
  auto shake = handshake(options, settings);
  if (!shake) return std::unexpected(shake.error());
  sl_nexrad::s3::HttpAgent agent = sl_nexrad::s3::build_agent(settings.agent);
  run.broker = &shake->broker;
  run.agent = &agent;
  // The earlier record no longer describes the archive once this run adds
  // to it: it moves aside before the first file is written, and the new one
  // is placed whole at the end.
  const std::string moved = sl_obs::seam::stamp_time_ns(sl_nexrad::s3::now_utc());
  if (auto aside = wis2::move_record_aside(run.dir, moved); !aside) {
    return std::unexpected(
        about_record(run.dir, sl_nexrad::s3::boxed_error("cannot move the earlier record aside: " +
                                                         aside.error().message)));
  }
  auto record = wis2::RecordWriter::open(run.dir);
  if (!record) {
    return std::unexpected(about_record(
        run.dir, sl_nexrad::s3::boxed_error("cannot write the record: " + record.error().message)));
  }
  run.record = &*record;

  // Listening time is counted from here, so the handshake takes nothing from the requested
  // seconds.
  const Clock::time_point start = Clock::now();
  Timing timing;
  timing.started_at = sl_nexrad::s3::now_utc();
  timing.connect_wall_s = shake->connect_wall_s;
  timing.subscribe_wall_s = shake->subscribe_wall_s;
  run.deadline = deadline_after(start, seconds);
  run.last_keep_alive = Clock::now();

  // The deadline is tested between polls; every packet of a batch already received is still
  // handled after it passes.
  while (!run.disconnected && Clock::now() < run.deadline) {
    keep_alive_if_due(run);
    if (run.disconnected) break;
    auto packets = run.broker->poll();
    if (!packets) {
      // A lost connection ends listening but not the command: the record is still written, with
      // this text in it.
      run.disconnected = packets.error().message;
      break;
    }
    for (const Packet& p : *packets) {
      // Packets other than published messages need no action here.
      const auto* publish = std::get_if<wis2::Publish>(&p);
      if (publish == nullptr) continue;
      if (auto handled = handle_publish(run, *publish); !handled) {
        return std::unexpected(handled.error());
      }
    }
  }
  (void)run.broker->send(wis2::kDisconnect);  // a failed goodbye changes nothing
  timing.listened_s = sl_obs::seam::seconds_since(start);

  wis2::RecordHead head = head_of(run, timing);
  auto text = record->finish(head);
  if (!text) return std::unexpected(about_record(run.dir, text.error()));
  // Reached only after the record is finished; every earlier error return leaves without these
  // keep calls.
  for (sl_store::output::MadeDirectories& made : inside) made.keep();
  hold->keep();
  return text;
}

}  // namespace sl_wis2
