#include "pairing/argon2id.h"

#include <argon2.h>

namespace orvalis {
namespace {

// libargon2 takes non-const pointers; without the clearing flags it only reads them.
std::uint8_t* readOnly(std::span<const std::uint8_t> data) { return const_cast<std::uint8_t*>(data.data()); }

std::uint32_t length(std::span<const std::uint8_t> data) { return static_cast<std::uint32_t>(data.size()); }

}  // namespace

Result<SecretBytes> argon2id(const Argon2idCost& cost, const Argon2idInput& input) {
  SecretBytes tag(cost.outputSize);
  argon2_context context{};
  context.out = tag.data();
  context.outlen = static_cast<std::uint32_t>(tag.size());
  context.pwd = readOnly(input.password);
  context.pwdlen = length(input.password);
  context.salt = readOnly(input.salt);
  context.saltlen = length(input.salt);
  context.secret = readOnly(input.secret);
  context.secretlen = length(input.secret);
  context.ad = readOnly(input.associatedData);
  context.adlen = length(input.associatedData);
  context.t_cost = cost.passes;
  context.m_cost = cost.memoryKiB;
  context.lanes = cost.lanes;
  context.threads = cost.lanes;
  context.version = ARGON2_VERSION_13;
  // No allocator callbacks: libargon2 allocates the blocks itself and wipes
  // and frees them before argon2_ctx returns, so nothing outlives the call.
  context.flags = ARGON2_DEFAULT_FLAGS;
  if (const int result = argon2_ctx(&context, Argon2_id); result != ARGON2_OK) return fail(argon2_error_message(result));
  return tag;
}

}  // namespace orvalis
