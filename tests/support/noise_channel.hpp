// Both ends of one Noise transport, keyed from a seed without a handshake: what one end seals, the
// other opens.
#pragma once
#include <cstdint>
#include <utility>

#include "link/noise_session.hpp"

namespace testing_support {

// The desktop's and the phone's ends of one channel.
struct Channel {
  phone_link::NoiseTransport desktop, phone;
};

inline Channel channel(std::uint8_t seed) {
  using namespace phone_link;
  Key32 out{}, back{};
  out.fill(seed);
  back.fill(static_cast<std::uint8_t>(seed + 1));
  CipherState ds, dr, ps, pr;
  ds.initialize_key(out);
  pr.initialize_key(out);
  dr.initialize_key(back);
  ps.initialize_key(back);
  return {NoiseTransport(std::move(ds), std::move(dr)), NoiseTransport(std::move(ps), std::move(pr))};
}

}  // namespace testing_support
