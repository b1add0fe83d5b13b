#include "sl_atms/decode.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "sl_atms/staging.hpp"
#include "sl_nexrad/text.hpp"
#include "sl_store/cores.hpp"
#include "sl_store/error.hpp"
#include "sl_store/files.hpp"
#include "sl_store/threads.hpp"

namespace sl_atms {

namespace {

// The files of a decoded directory: the granules' large arrays joined, in
// the one order of kGranuleFields, then the granule index.
struct ArrayKind {
  std::string_view name;
  std::string_view dtype;
  std::string_view units;
  std::uint64_t per_beam;  // 0: one value per scan
};

constexpr ArrayKind kGranuleIndex{"granule_index", "<i4", "1", 0};

ArrayKind kind_of(const GranuleField& field) {
  return {field.name, field.dtype, field.units, field.per_beam};
}

std::string file_name(const ArrayKind& kind) {
  return std::string(kind.name) + "." + std::string(kind.dtype.substr(1));
}

// Every channel's finite values counted with their extremes, in one pass
// over one granule's temperatures (channel fastest), each granule on the
// worker thread that received it (merge_stats joins them in pair order, as
// in the joined list). The extremes start at the
// infinities, which every finite value replaces, and a value replaces them
// only when strictly beyond, so the first of equal extremes stays, as in a
// walk that starts from the first finite value. A value that is not finite
// stands in as the infinity that changes nothing, so the loop over the
// channels has no branch and vectorises; the counts run in 32 bits over
// blocks of beams short enough that they cannot overflow.
void channel_stats(std::span<const float> bt, std::vector<ChannelStats>& stats) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr std::size_t kBlockBeams = std::size_t{1} << 24;
  float low[kChannels], high[kChannels];
  for (std::size_t c = 0; c < kChannels; ++c) {
    low[c] = stats[c].valid > 0 ? stats[c].min_k : kInf;
    high[c] = stats[c].valid > 0 ? stats[c].max_k : -kInf;
  }
  const std::size_t beams = bt.size() / kChannels;
  for (std::size_t first = 0; first < beams; first += kBlockBeams) {
    std::uint32_t valid[kChannels] = {};
    const std::size_t last = std::min(beams, first + kBlockBeams);
    for (std::size_t beam = first; beam < last; ++beam) {
      const float* v = bt.data() + beam * kChannels;
      for (std::size_t c = 0; c < kChannels; ++c) {
        const bool finite = std::abs(v[c]) <= std::numeric_limits<float>::max();
        valid[c] += finite ? 1 : 0;
        const float lo = finite ? v[c] : kInf;
        const float hi = finite ? v[c] : -kInf;
        low[c] = lo < low[c] ? lo : low[c];
        high[c] = hi > high[c] ? hi : high[c];
      }
    }
    for (std::size_t c = 0; c < kChannels; ++c) stats[c].valid += valid[c];
  }
  for (std::size_t c = 0; c < kChannels; ++c) {
    if (stats[c].valid > 0) {
      stats[c].min_k = low[c];
      stats[c].max_k = high[c];
    }
  }
}

// Adds one granule's statistics to those of the granules before it, as
// channel_stats would have gone on over its values: an extreme is replaced
// only by one strictly beyond it, so the first of equal extremes stays.
void merge_stats(std::vector<ChannelStats>& total, const std::vector<ChannelStats>& next) {
  for (std::size_t c = 0; c < kChannels; ++c) {
    const ChannelStats& n = next[c];
    ChannelStats& t = total[c];
    if (n.valid == 0) continue;
    t.min_k = t.valid == 0 || n.min_k < t.min_k ? n.min_k : t.min_k;
    t.max_k = t.valid == 0 || n.max_k > t.max_k ? n.max_k : t.max_k;
    t.valid += n.valid;
  }
}

// A decoded pair with the statistics of its temperatures, counted on the
// worker thread that received it.
struct Decoded {
  ReceivedGranule received;
  std::vector<ChannelStats> stats;
};

constexpr std::size_t kJoined = kGranuleFieldCount;  // the array files joined from the granules

// The seven joined array files, staged as new files and written pair after
// pair: each piece is appended to its file from the bytes the child
// handed over (its mapping, never copied first), and the write-back of
// those bytes starts at once, so the one data sync per file before the
// renames finds most of them on disk already.
class JoinedFiles {
 public:
  explicit JoinedFiles(StagedFiles& staged) : staged_(staged) {}

  Result<void> create() {
    for (std::size_t f = 0; f < kJoined; ++f) {
      Result<std::size_t> made = staged_.create(file_name(kind_of(kGranuleFields[f])));
      if (!made) return std::unexpected(made.error());
      index_[f] = *made;
    }
    return {};
  }

  // The next pair's pieces, in the order of kGranuleFields.
  Result<void> append(const std::array<std::string_view, kJoined>& pieces) {
    for (std::size_t f = 0; f < kJoined; ++f) {
      const int fd = staged_.fd(index_[f]);
      if (const int err = sl_store::files::write_all(fd, pieces[f]))
        return fail(staged_.target(index_[f]) + ": " + sl_store::error::os_error_text(err));
      sl_store::files::start_writeback(fd, written_[f], pieces[f].size());
      written_[f] += pieces[f].size();
    }
    return {};
  }

 private:
  StagedFiles& staged_;
  std::size_t index_[kJoined] = {};
  std::uint64_t written_[kJoined] = {};
};

// The worker threads of a run over `n` pairs: as asked (0: one per
// processor this process may run on), no more than there are pairs.
unsigned worker_count(const DecodeSettings& settings, std::size_t n) {
  const unsigned asked =
      settings.workers != 0 ? settings.workers : sl_store::cores::threads_for(0, 1024);
  return static_cast<unsigned>(std::min<std::size_t>(asked, std::max<std::size_t>(n, 1)));
}

// The data-parallel map, written as it goes: each worker thread takes the
// next pair not yet taken and decodes it through one child of its own,
// which takes that worker's pairs one after another, so the children of
// all workers run at once and the pairs are answered near their order.
// Each answer lands in its pair's slot with its channel statistics; the
// calling thread meanwhile appends the answered pairs to `files` in pair
// order and lets each one's mapping go once its pieces are out.
//
// A pair that fails leaves its failure in its slot, and no worker takes a
// pair after it; the pairs before it are all taken already (they are taken
// in order) and are finished. The writer meets the failure in pair order,
// so a run in which several pairs fail always names the first of them, as
// a one-worker run would, whatever the workers' timing. A write's failure,
// a child's failure to end and an exception stop every worker before its
// next pair. The pairs come back without their arrays.
Result<std::vector<Decoded>> decode_and_write(const std::vector<Pair>& pairs,
                                              const DecodeSettings& settings, JoinedFiles& files) {
  const std::size_t n = pairs.size();
  const unsigned workers = worker_count(settings, n);
  // The children's limits are bounded together (child_address_space).
  WorkerSettings worker = settings.worker;
  worker.address_space = std::min(worker.address_space, child_address_space(workers));
  std::vector<std::optional<Result<Decoded>>> results(n);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failed{n};  // no pair after it is taken
  std::atomic<bool> stop{false};
  std::mutex lock;  // guards results, failure and thrown
  std::condition_variable answered;
  std::optional<std::string> failure;
  std::exception_ptr thrown;
  auto record_failure = [&](std::string message) {
    {
      const std::lock_guard<std::mutex> hold(lock);
      if (!failure) failure = std::move(message);
      stop.store(true);
    }
    answered.notify_all();
  };
  auto decode_pairs = [&] {
    GranuleWorker child(worker, settings.max_elements);
    for (;;) {
      if (stop.load()) return;
      const std::size_t i = next.fetch_add(1);
      if (i >= n || i > first_failed.load()) break;
      Result<ReceivedGranule> granule = child.decode(pairs[i].first, pairs[i].second);
      const bool failed = !granule;
      Result<Decoded> decoded = failed
                                    ? Result<Decoded>(std::unexpected(std::move(granule.error())))
                                    : Result<Decoded>(Decoded{std::move(*granule), {}});
      if (failed) {
        std::size_t seen = first_failed.load();
        while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
        }
      } else {
        decoded->stats.resize(kChannels);
        channel_stats(decoded->received.arrays.brightness_temperature(), decoded->stats);
      }
      {
        const std::lock_guard<std::mutex> hold(lock);
        if (stop.load()) return;
        results[i] = std::move(decoded);
      }
      answered.notify_all();
      if (failed) return;  // the child may be gone with the pair
    }
    if (Result<void> ended = child.finish(); !ended)
      record_failure(std::move(ended.error().message));
  };
  // An exception (running out of memory) leaves its thread as a value and
  // is raised again on the calling thread once every worker has stopped.
  auto guarded = [&](auto&& step) noexcept {
    try {
      step();
    } catch (...) {
      {
        const std::lock_guard<std::mutex> hold(lock);
        if (!thrown) thrown = std::current_exception();
        stop.store(true);
      }
      answered.notify_all();
    }
  };
  std::vector<Decoded> written;
  auto write_pairs = [&] {
    written.reserve(n);
    for (std::size_t g = 0; g < n; ++g) {
      std::optional<Decoded> pair;
      {
        std::unique_lock<std::mutex> hold(lock);
        answered.wait(hold, [&] { return results[g].has_value() || stop.load(); });
        if (stop.load()) return;
        if (!*results[g]) {
          failure = std::move(results[g]->error().message);
          stop.store(true);
        } else {
          pair = std::move(**results[g]);
        }
        results[g].reset();
      }
      if (!pair) {
        answered.notify_all();
        return;
      }
      if (Result<void> appended = files.append(pair->received.arrays.bytes); !appended)
        return record_failure(std::move(appended.error().message));
      pair->received.arrays = {};
      written.push_back(std::move(*pair));
    }
  };
  {
    // A thread that cannot be started leaves its pairs to the others; when
    // none starts, the calling thread decodes them all before it writes.
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) {
      std::optional<std::thread> started =
          sl_store::threads::try_start([&guarded, &decode_pairs] { guarded(decode_pairs); });
      if (started) threads.push_back(std::move(*started));
    }
    if (threads.empty()) guarded(decode_pairs);
    guarded(write_pairs);
    for (std::thread& t : threads) t.join();
  }
  if (thrown) std::rethrow_exception(thrown);
  if (failure) return fail(*failure);
  return written;
}

Json factors_json(const std::vector<float>& factors) {
  Json list = Json::array();
  for (float f : factors) list.push_back(f32_json(f));
  return list;
}

}  // namespace

Json ArrayRecord::to_json() const {
  Json json = Json::object();
  json["filename"] = filename;
  json["shape"] = shape;
  json["dtype"] = dtype;
  json["units"] = units;
  return json;
}

Json GranuleRecord::to_json() const {
  Json json = Json::object();
  json["sdr"] = sdr;
  json["geo"] = geo;
  json["sdr_sha256"] = sdr_sha256;
  json["geo_sha256"] = geo_sha256;
  json["user_block_bytes"] = Json::array({sdr_user_block, geo_user_block});
  json["spacecraft"] = spacecraft;
  json["scan_offset"] = scan_offset;
  json["scan_count"] = scan_count;
  json["factors"] = factors_json(factors);
  return json;
}

Json ChannelStats::to_json() const {
  Json json = Json::object();
  json["valid"] = valid;
  json["min_k"] = valid > 0 ? f32_json(min_k) : Json(nullptr);
  json["max_k"] = valid > 0 ? f32_json(max_k) : Json(nullptr);
  return json;
}

Json DecodeMetadata::to_json() const {
  Json json = Json::object();
  json["schema"] = kDecodeSchema;
  json["metadata"] = metadata.to_json();
  json["tai_minus_utc_s"] = kTaiMinusUtcS;
  json["fill_policy"] = kFillPolicy;
  json["scan_count"] = scan_count;
  json["fov_count"] = kBeams;
  json["channel_count"] = kChannels;
  Json granule_list = Json::array();
  for (const GranuleRecord& g : granules) granule_list.push_back(g.to_json());
  json["granules"] = std::move(granule_list);
  std::map<std::string, Json> array_map;
  for (const auto& [name, record] : arrays) array_map[name] = record.to_json();
  json["arrays"] = object_of(std::move(array_map));
  Json channel_list = Json::array();
  for (const ChannelStats& c : channels) channel_list.push_back(c.to_json());
  json["channels"] = std::move(channel_list);
  return json;
}

std::vector<std::string> pair_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view line = text.substr(start, lf - start);
    start = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = sl_nexrad::text::trim(line);
    if (line.empty()) continue;
    std::size_t field_start = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', field_start);
      words.emplace_back(line.substr(
          field_start, tab == std::string_view::npos ? std::string_view::npos : tab - field_start));
      if (tab == std::string_view::npos) break;
      field_start = tab + 1;
    }
  }
  return words;
}

std::optional<std::vector<Pair>> pairs_of(const std::vector<std::string>& words) {
  if (words.empty() || words.size() % 2 != 0) return std::nullopt;
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < words.size(); i += 2) pairs.emplace_back(words[i], words[i + 1]);
  return pairs;
}

Result<DecodeMetadata> decode(std::string_view output_dir, const std::vector<Pair>& pairs,
                              const ToolStamp& stamp, const DecodeSettings& settings) {
  // Held until the record is in place: a second run on this directory
  // fails at once instead of mixing its files with this run's, and a thin
  // of it never reads a mix of two decodes.
  Result<sl_store::output::Hold> held =
      hold_directory(output_dir, sl_store::output::Share::exclusive);
  if (!held) return std::unexpected(held.error());
  // Nothing of the new output takes a name in the directory before every
  // file of it is complete on disk; the record goes in last.
  StagedFiles staged{std::string(output_dir), settings.before_rename};
  JoinedFiles joined(staged);
  if (Result<void> made = joined.create(); !made) return std::unexpected(made.error());
  Result<std::vector<Decoded>> decoded = decode_and_write(pairs, settings, joined);
  if (!decoded) return std::unexpected(decoded.error());
  std::vector<Decoded>& granules = *decoded;

  DecodeMetadata record;
  record.metadata = stamp;
  for (const Decoded& g : granules) record.scan_count += g.received.granule.scans;
  const std::uint64_t t = record.scan_count;
  std::vector<std::int32_t> granule_index;
  granule_index.reserve(t);
  record.channels.assign(kChannels, ChannelStats{});
  std::uint64_t offset = 0;
  for (std::size_t g = 0; g < granules.size(); ++g) {
    const Granule& granule = granules[g].received.granule;
    record.granules.push_back(GranuleRecord{granule.sdr_path, granule.geo_path, granule.sdr_sha256,
                                            granule.geo_sha256, granule.sdr_user_block,
                                            granule.geo_user_block, granule.spacecraft, offset,
                                            granule.scans, granule.factors});
    offset += granule.scans;
    granule_index.insert(granule_index.end(), granule.scans, static_cast<std::int32_t>(g));
    merge_stats(record.channels, granules[g].stats);
  }
  std::vector<ArrayKind> kinds;
  for (const GranuleField& field : kGranuleFields) kinds.push_back(kind_of(field));
  kinds.push_back(kGranuleIndex);
  for (const ArrayKind& kind : kinds) {
    std::vector<std::uint64_t> shape = {t};
    if (kind.per_beam > 0) shape.push_back(kBeams);
    if (kind.per_beam > 1) shape.push_back(kind.per_beam);
    record.arrays.emplace_back(
        std::string(kind.name),
        ArrayRecord{file_name(kind), shape, std::string(kind.dtype), std::string(kind.units)});
  }
  std::ranges::sort(record.arrays, {}, &std::pair<std::string, ArrayRecord>::first);

  std::string text;
  try {
    text = pretty(record.to_json());
  } catch (const nlohmann::json::exception& e) {
    return fail((std::filesystem::path(std::string(output_dir)) / "metadata.json").string() + ": " +
                e.what());
  }
  const std::string_view index_bytes(reinterpret_cast<const char*>(granule_index.data()),
                                     granule_index.size() * sizeof(std::int32_t));
  if (Result<void> w = staged.write(file_name(kGranuleIndex), index_bytes); !w)
    return std::unexpected(w.error());
  if (Result<void> w = staged.write("metadata.json", text); !w) return std::unexpected(w.error());
  if (Result<void> placed = staged.place(); !placed) return std::unexpected(placed.error());
  held->keep();
  return record;
}

std::uint64_t child_address_space(unsigned workers, std::uint64_t physical_bytes) {
  std::uint64_t each = kWorkerAddressSpace;
  if (physical_bytes > 0) each = std::min(each, physical_bytes / 2 / std::max(workers, 1u));
  return std::max(each, kChildAddressSpaceFloor);
}

std::uint64_t child_address_space(unsigned workers) {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t physical =
      pages > 0 && page_size > 0
          ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size)
          : 0;
  return child_address_space(workers, physical);
}

std::string decode_summary(const DecodeMetadata& record, std::string_view output_dir) {
  nlohmann::json summary = nlohmann::json::object();
  summary["granules"] = record.granules.size();
  summary["outdir"] = std::string(output_dir);
  summary["scan_count"] = record.scan_count;
  summary["schema"] = kDecodeSchema;
  return summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace sl_atms
