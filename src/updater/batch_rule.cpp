#include "updater/batch_rule.h"

#include "updater/model_rule.h"

namespace {
constexpr std::uint16_t kFactoryProductId = 0x6001;  // the FT232R's own, which KESTO-A shares
}  // namespace

// The chip maker's own products (a UM232R module, a TTL-232R cable, the bare FT232R) keep its
// manufacturer name, whatever their description; the maker's units carry their own product ids.
bool HasFactoryIdentity(const HeldIdentity& held) {
  return held.productId == kFactoryProductId && held.manufacturer == u"FTDI";
}

Skip BatchSkip(const HeldIdentity& held, const BatchChoices& choices) {
  if (const Skip named = NamedDeviceSkip(held); named != Skip::kNone) return named;
  if (HasFactoryIdentity(held) && !choices.includeGeneric) return Skip::kGenericFt232r;
  return Skip::kNone;
}

Skip NamedDeviceSkip(const HeldIdentity& held) {
  return ModelNameFor(held.productId).empty() ? Skip::kNotAModel : Skip::kNone;
}

std::string_view SkipReason(Skip skip) {
  switch (skip) {
    case Skip::kNotAModel:
      return "not a model";
    case Skip::kGenericFt232r:
      return "generic FT232R (factory identity)";
    case Skip::kNone:
      break;
  }
  return {};
}

std::string_view SkipCode(Skip skip) {
  switch (skip) {
    case Skip::kNotAModel:
      return "not-a-model";
    case Skip::kGenericFt232r:
      return "generic-ft232r";
    case Skip::kNone:
      break;
  }
  return {};
}
