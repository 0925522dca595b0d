// SHA-256 (FIPS 180-4), for naming the image that a batch sends.
#ifndef UPDATE_MANY_SHA256_H
#define UPDATE_MANY_SHA256_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace many {

class Sha256 {
public:
    Sha256();
    void Update(const void* data, std::size_t size);
    std::array<std::uint8_t, 32> Finish();

private:
    void Block(const std::uint8_t* block);

    std::uint32_t h_[8];
    std::uint8_t buffer_[64];
    std::size_t used_ = 0;
    std::uint64_t length_ = 0;  // bytes so far
};

// The digest of `bytes` in lower-case hexadecimal (64 digits).
std::string Sha256Hex(const std::string& bytes);

}  // namespace many

#endif
