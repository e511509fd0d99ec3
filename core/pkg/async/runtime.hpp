// The process's I/O threads, and the hand-over of blocking work (getaddrinfo, libcurl) to the
// blocking pool, which never runs on an I/O thread.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/pkg/async/blocking_pool.hpp"

namespace zarvex::async {

namespace asio = boost::asio;

// Runs f() on the blocking pool and resumes the caller on its own executor with the result.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "return a value");
  auto ex = co_await asio::this_coro::executor;
  // Named, never a temporary inside co_await: GCC 12 destroys such temporaries twice.
  auto initiate = [f = std::move(f), ex](auto handler) mutable {
    blocking_pool().post([f = std::move(f), ex, handler = std::move(handler)]() mutable {
      R r = f();
      auto hex = asio::get_associated_executor(handler, ex);
      asio::post(hex, [handler = std::move(handler), r = std::move(r)]() mutable {
        std::move(handler)(std::move(r));
      });
    });
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(std::move(initiate),
                                                                         asio::use_awaitable);
  co_return co_await std::move(op);
}

// Runs the io_context on n threads until it stops; the calling thread is one of them.
void run_threads(asio::io_context& io, unsigned n);

}  // namespace zarvex::async
