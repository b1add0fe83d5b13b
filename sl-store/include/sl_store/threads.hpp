#pragma once
// The one place where a command meets "no thread to be had": a thread or a
// task is started when the system gives one, and the caller is told when it
// does not, so that it does the work itself. Nothing of a command's output
// depends on how many threads it got.

#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace sl_store::threads {

/// `f` running on a thread of its own; none when no thread can be had (the
/// system refused one), `f` then not called: the caller does its work.
template <class F>
std::optional<std::thread> try_start(F&& f) {
  try {
    return std::thread(std::forward<F>(f));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

/// `f` running on a thread of its own, its result or exception in the
/// future (whose destruction waits for it); none when no thread can be had,
/// `f` then not called.
template <class F>
auto try_async(F&& f) -> std::optional<std::future<std::invoke_result_t<std::decay_t<F>&>>> {
  try {
    return std::async(std::launch::async, std::forward<F>(f));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

/// `f` run beside the caller: on a thread of its own when one can be had,
/// else on the thread that first waits for the future.
template <class F>
auto beside(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
  // Held apart from both tasks, so that the one that runs still has `f`
  // when starting the other failed.
  auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
  auto call = [held] { return (*held)(); };
  if (auto started = try_async(call)) return std::move(*started);
  return std::async(std::launch::deferred, std::move(call));
}

}  // namespace sl_store::threads
