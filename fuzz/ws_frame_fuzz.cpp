// Frames from the node as the WebSocket reader sees them: it must never crash or stall, every
// payload byte must land in the caller's buffer within its frame, and what it makes of the
// bytes must not depend on how the socket split them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/internal/transport/ws/ws_frame.hpp"

namespace {

using zarvex::transport::ws::FrameReader;

// Payload, then one letter per control step and the violation's code, if any.
std::string read_all(std::span<const std::uint8_t> wire, std::size_t chunk, std::size_t out_size) {
  FrameReader r(4096);
  std::vector<std::uint8_t> out(out_size);
  std::string seen, steps;
  std::size_t at = 0, idle = 0;
  for (;;) {
    if (++idle > 4) std::abort();  // neither input taken nor output made
    auto step = r.next(out);
    if (!step) return seen + "|" + steps + "!" + std::to_string(step.error().code);
    using K = FrameReader::Kind;
    if (step->kind == K::data) {
      if (step->size == 0 || step->size > out.size()) std::abort();
      seen.append(out.begin(), out.begin() + step->size);
      idle = 0;
      continue;
    }
    if (step->kind != K::need_input) {
      if (step->control.size() > 125) std::abort();
      steps += step->kind == K::ping ? 'i' : step->kind == K::pong ? 'o' : 'c';
      steps.append(step->control.begin(), step->control.end());
      if (step->kind == K::close) return seen + "|" + steps + std::to_string(step->code);
      idle = 0;
      continue;
    }
    if (at == wire.size()) return seen + "|" + steps;
    auto t = r.prepare(out);
    if (t.payload.size() + t.stash.size() == 0) std::abort();
    std::size_t n = std::min(wire.size() - at, chunk);
    std::size_t p = std::min(n, t.payload.size());
    std::size_t s = std::min(n - p, t.stash.size());
    std::copy_n(wire.data() + at, p, t.payload.data());
    std::copy_n(wire.data() + at + p, s, t.stash.data());
    at += p + s;
    if (r.commit(p + s) != p) std::abort();
    if (p > 0) seen.append(out.begin(), out.begin() + p);
    idle = 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t chunk = 1 + data[0] % 37;
  std::size_t out_size = 1 + data[1] * 16;
  std::span<const std::uint8_t> wire(data + 2, size - 2);
  std::string whole = read_all(wire, wire.size() + 1, 1 << 16);
  if (read_all(wire, chunk, out_size) != whole) std::abort();
  return 0;
}
