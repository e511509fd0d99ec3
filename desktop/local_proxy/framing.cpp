#include "desktop/local_proxy/framing.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <variant>

#include "desktop/local_proxy/request.hpp"

namespace quorvane::local_proxy {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

// Beast's parser with every callback reduced to what framing needs: the body is skipped over,
// only its extent counts.
template <bool isRequest>
class Parser final : public http::basic_parser<isRequest> {
 public:
  Parser() {
    this->header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
    this->body_limit(boost::none);  // bodies are streamed, never held
    this->eager(true);
  }
  int status = 0;

 private:
  void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code&) override { status = code; }
  void on_field_impl(http::field name, string_view, string_view, error_code&) override {
    if (name == http::field::transfer_encoding) transfer_encoding_ = true;
  }
  void on_header_impl(error_code& ec) override {
    // A request body in a coding other than chunked has no end we could find; Beast would read
    // it as having none, and its bytes would become the next request.
    if (isRequest && transfer_encoding_ && !this->chunked()) {
      ec = http::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  bool transfer_encoding_ = false;
};

}  // namespace

struct MessageFraming::Impl {
  std::variant<Parser<true>, Parser<false>> parser;

  template <typename F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), parser);
  }
  template <typename F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), parser);
  }
};

MessageFraming::MessageFraming(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MessageFraming::MessageFraming(MessageFraming&&) noexcept = default;
MessageFraming& MessageFraming::operator=(MessageFraming&&) noexcept = default;
MessageFraming::~MessageFraming() = default;

MessageFraming MessageFraming::request() {
  auto impl = std::make_unique<Impl>(
      Impl{std::variant<Parser<true>, Parser<false>>(std::in_place_index<0>)});
  return MessageFraming(std::move(impl));
}

MessageFraming MessageFraming::response(bool to_head_request) {
  auto impl = std::make_unique<Impl>(
      Impl{std::variant<Parser<true>, Parser<false>>(std::in_place_index<1>)});
  std::get<1>(impl->parser).skip(to_head_request);
  return MessageFraming(std::move(impl));
}

FramingStep MessageFraming::feed(std::span<const std::uint8_t> bytes) {
  FramingStep step;
  impl_->visit([&](auto& p) {
    // One put may stop at a boundary inside the message (the head, a chunk): go on until it
    // takes nothing more.
    while (step.consumed < bytes.size() && !p.is_done()) {
      error_code ec;
      const auto rest = bytes.subspan(step.consumed);
      const std::size_t n = p.put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
      step.consumed += n;
      if (ec == http::error::need_more) break;
      if (ec) {
        step.error = ec.message();
        return;
      }
      if (n == 0) break;
    }
    step.done = p.is_done();
  });
  return step;
}

FramingStep MessageFraming::finish_at_end() {
  FramingStep step;
  impl_->visit([&](auto& p) {
    if (p.is_done()) {
      step.done = true;
      return;
    }
    if (!p.got_some()) {
      step.error = "the stream ended before a message";
      return;
    }
    error_code ec;
    p.put_eof(ec);
    if (ec) {
      step.error = ec.message();
      return;
    }
    step.done = p.is_done();
  });
  return step;
}

bool MessageFraming::got_some() const {
  return impl_->visit([](const auto& p) { return p.got_some(); });
}

bool MessageFraming::head_done() const {
  return impl_->visit([](const auto& p) { return p.is_header_done(); });
}

bool MessageFraming::done() const {
  return impl_->visit([](const auto& p) { return p.is_done(); });
}

bool MessageFraming::keep_alive() const {
  return impl_->visit([](const auto& p) { return p.is_header_done() && p.keep_alive(); });
}

int MessageFraming::status() const {
  return impl_->visit([](const auto& p) { return p.status; });
}

}  // namespace quorvane::local_proxy
