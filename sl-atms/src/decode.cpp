#include "sl_atms/decode.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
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

// The seven joined array files of `granules`, staged as new files: each
// granule's pieces go in at their offsets on one of up to `writers` threads,
// every thread starting at another file, and the thread drops the granule's
// mapping as soon as its pieces are out, so the freeing of one granule's
// pages overlaps the writing of the others'. The first failing file in file
// order is the one named.
Result<void> write_joined_arrays(StagedFiles& staged, std::vector<Decoded>& granules,
                                 unsigned writers) {
  std::size_t index[kJoined];
  for (std::size_t f = 0; f < kJoined; ++f) {
    Result<std::size_t> made = staged.create(file_name(kind_of(kGranuleFields[f])));
    if (!made) return std::unexpected(made.error());
    index[f] = *made;
  }
  std::atomic<int> errors[kJoined];
  for (std::atomic<int>& e : errors) e.store(0);
  // Where each granule's piece starts in each file.
  const std::size_t n = granules.size();
  std::vector<std::array<std::uint64_t, kJoined>> starts(n + 1);
  for (std::size_t g = 0; g < n; ++g) {
    const std::array<std::string_view, kJoined>& pieces = granules[g].received.arrays.bytes;
    for (std::size_t f = 0; f < kJoined; ++f) starts[g + 1][f] = starts[g][f] + pieces[f].size();
  }
  const std::size_t step = std::max<std::size_t>(1, std::min<std::size_t>(writers, n));
  auto write_share = [&](std::size_t first) noexcept {
    for (std::size_t g = first; g < n; g += step) {
      const std::array<std::string_view, kJoined> pieces = granules[g].received.arrays.bytes;
      for (std::size_t k = 0; k < kJoined; ++k) {
        const std::size_t f = (g + k) % kJoined;
        int none = 0;
        if (errors[f].load() != 0) continue;
        if (const int err = write_at(staged.fd(index[f]), pieces[f], starts[g][f]))
          errors[f].compare_exchange_strong(none, err);
      }
      granules[g].received.arrays.mapping.reset();
    }
  };
  {
    std::vector<std::thread> threads;
    threads.reserve(step);
    for (std::size_t first = 1; first < step; ++first) {
      std::optional<std::thread> started =
          sl_store::threads::try_start([&write_share, first] { write_share(first); });
      if (started) {
        threads.push_back(std::move(*started));
      } else {
        write_share(first);
      }
    }
    write_share(0);
    for (std::thread& t : threads) t.join();
  }
  for (std::size_t f = 0; f < kJoined; ++f) {
    if (const int err = errors[f].load())
      return fail(staged.target(index[f]) + ": " + sl_store::error::os_error_text(err));
  }
  return {};
}

// The worker threads of a run over `n` pairs: as asked (0: one per
// processor this process may run on), no more than there are pairs.
unsigned worker_count(const DecodeSettings& settings, std::size_t n) {
  const unsigned asked =
      settings.workers != 0 ? settings.workers : sl_store::cores::threads_for(0, 1024);
  return static_cast<unsigned>(std::min<std::size_t>(asked, std::max<std::size_t>(n, 1)));
}

// The data-parallel map: each worker thread decodes its contiguous share in
// list order through one child of its own, which takes the share's pairs
// one after another, so the children of all workers run at once; the first
// failure recorded wins and stops every worker before its next pair;
// results land in their pair's slot, with their channel statistics.
Result<std::vector<Decoded>> decode_all(const std::vector<Pair>& pairs,
                                        const DecodeSettings& settings) {
  const std::size_t n = pairs.size();
  const unsigned workers = worker_count(settings, n);
  // The children's limits are bounded together (child_address_space).
  WorkerSettings worker = settings.worker;
  worker.address_space = std::min(worker.address_space, child_address_space(workers));
  std::vector<std::optional<Decoded>> results(n);
  std::atomic<bool> stop{false};
  std::mutex slot_lock;
  std::optional<std::string> slot;
  auto record_failure = [&](std::string message) {
    if (slot_lock.try_lock()) {
      if (!slot) slot = std::move(message);
      slot_lock.unlock();
    }
    stop.store(true);
  };
  auto decode_share = [&](std::size_t begin, std::size_t end) {
    GranuleWorker child(worker, settings.max_elements);
    for (std::size_t i = begin; i < end; ++i) {
      if (stop.load()) return;
      Result<ReceivedGranule> granule = child.decode(pairs[i].first, pairs[i].second);
      if (!granule) return record_failure(std::move(granule.error().message));
      std::vector<ChannelStats> stats(kChannels);
      channel_stats(granule->arrays.brightness_temperature(), stats);
      if (stop.load()) return;
      results[i] = Decoded{std::move(*granule), std::move(stats)};
    }
    if (Result<void> ended = child.finish(); !ended)
      record_failure(std::move(ended.error().message));
  };
  // An exception (running out of memory) leaves its thread as a value and
  // is raised again on the calling thread once every worker has stopped.
  std::mutex thrown_lock;
  std::exception_ptr thrown;
  auto work = [&](std::size_t begin, std::size_t end) noexcept {
    try {
      decode_share(begin, end);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(thrown_lock);
      if (!thrown) thrown = std::current_exception();
      stop.store(true);
    }
  };
  {
    // A thread that cannot be started leaves its share to the calling
    // thread, which takes it at once, beside the threads already running.
    std::vector<std::thread> threads;
    threads.reserve(workers);
    const std::size_t share = n / workers, extra = n % workers;
    std::size_t begin = 0;
    for (unsigned w = 0; w < workers; ++w) {
      const std::size_t end = begin + share + (w < extra ? 1 : 0);
      std::optional<std::thread> started =
          sl_store::threads::try_start([&work, begin, end] { work(begin, end); });
      if (started) {
        threads.push_back(std::move(*started));
      } else {
        work(begin, end);
      }
      begin = end;
    }
    for (std::thread& t : threads) t.join();
  }
  if (thrown) std::rethrow_exception(thrown);
  if (slot) return fail(*slot);
  std::vector<Decoded> granules;
  granules.reserve(n);
  for (std::optional<Decoded>& g : results) granules.push_back(std::move(*g));
  return granules;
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
  Result<std::vector<Decoded>> decoded = decode_all(pairs, settings);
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

  // Nothing of the new output takes a name in the directory before every
  // file of it is complete on disk; the record goes in last.
  std::string text;
  try {
    text = pretty(record.to_json());
  } catch (const nlohmann::json::exception& e) {
    return fail((std::filesystem::path(std::string(output_dir)) / "metadata.json").string() + ": " +
                e.what());
  }
  StagedFiles staged{std::string(output_dir), settings.before_rename};
  Result<void> joined = write_joined_arrays(staged, granules, worker_count(settings, pairs.size()));
  granules.clear();
  if (!joined) return std::unexpected(joined.error());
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
