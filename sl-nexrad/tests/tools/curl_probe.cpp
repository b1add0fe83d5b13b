// Test-only: a program built from sl_nexrad alone, as the shipped programs
// are, that reports how many copies of libcurl it has mapped before and
// after its first requests. It starts THREADS threads at once, each building
// its own agent and making one GET of URL, so libcurl's first use is
// concurrent.
//
// Usage: curl_probe URL THREADS (1 to 16). Prints "before: N", one line per
// thread in thread order ("STATUS BODY" or "error: MESSAGE"), "after: N".

#include <link.h>

#include <charconv>
#include <cstdio>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sl_nexrad/agent.hpp"

namespace {

int count_libcurl(dl_phdr_info* info, std::size_t, void* data) {
  std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.starts_with("libcurl")) ++*static_cast<int*>(data);
  return 0;
}

int mapped_libcurl() {
  int count = 0;
  dl_iterate_phdr(count_libcurl, &count);
  return count;
}

std::string one_get(const std::string& url) {
  sl_nexrad::s3::HttpAgent agent = sl_nexrad::s3::build_agent();
  auto answer = agent.get(url, 1 << 20);
  if (!answer) return "error: " + answer.error().message;
  return std::to_string(answer->head.status) + " " + answer->body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view count_text(argv[2]);
  int threads = 0;
  auto [end, ec] =
      std::from_chars(count_text.data(), count_text.data() + count_text.size(), threads);
  if (ec != std::errc() || end != count_text.data() + count_text.size() || threads < 1 ||
      threads > 16) {
    return 2;
  }
  std::printf("before: %d\n", mapped_libcurl());
  const std::string url(argv[1]);
  std::vector<std::string> lines(static_cast<std::size_t>(threads));
  std::latch ready(threads);
  {
    std::vector<std::jthread> workers;
    for (std::string& line : lines) {
      workers.emplace_back([&ready, &line, &url] {
        ready.arrive_and_wait();
        line = one_get(url);
      });
    }
  }
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  std::printf("after: %d\n", mapped_libcurl());
  return 0;
}
