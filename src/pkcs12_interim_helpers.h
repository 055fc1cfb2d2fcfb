// INTERIM: stand-ins for the key-entry helpers of the keys branch; removed on merge.
#pragma once

#include <algorithm>

#include "pkcs12.h"

namespace brelvantix {


inline bool key_bag_matches_alias(const KeyBag& bag, const std::optional<std::string>& alias) {
  if (!alias) return true;
  return bag.friendly_name && unicode_lower_case(*bag.friendly_name) == unicode_lower_case(*alias);
}

inline const KeyBagResult* find_decrypted_bag(const std::vector<KeyBagResult>& results, ByteView der) {
  for (const KeyBagResult& r : results)
    if (r.der.size() == der.size() && std::equal(r.der.begin(), r.der.end(), der.begin())) return &r;
  return nullptr;
}

inline std::optional<size_t> find_cert_bag_by_key_id(const std::vector<CertBag>& bags, ByteView id) {
  for (size_t i = 0; i < bags.size(); ++i)
    if (bags[i].local_key_id && bags[i].local_key_id->size() == id.size() &&
        std::equal(id.begin(), id.end(), bags[i].local_key_id->begin()))
      return i;
  return std::nullopt;
}

inline std::pair<KeyEntryKind, Bytes> decrypted_bag_to_entry(const KeyBagResult& r) {
  if (r.result.ok()) return {KeyEntryKind::Plain, r.result.value()};
  const std::string& m = r.result.error().message;
  return {KeyEntryKind::Failed, Bytes(m.begin(), m.end())};
}

}  // namespace brelvantix
