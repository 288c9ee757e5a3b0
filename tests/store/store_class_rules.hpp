#pragma once
// The program's entity class rules for the store's tests: whole, or cut down to the
// classes a test names, with the scopes it gives them.

#include <map>
#include <string>

#include "local_store/local_store.hpp"
#include "store/store.hpp"

namespace zdz::store::testing {

inline const EntityClassRules& program_class_rules() { return local_store::entity_class_rules(); }

// Classes the program does not know get the rule of a class without a rule.
inline EntityClassRules class_rules_for(const std::map<std::string, EntityScope>& scopes) {
  const EntityClassRules& all = program_class_rules();
  EntityClassRules rules;
  rules.bookkeeping_fields = all.bookkeeping_fields;
  rules.urgent_words = all.urgent_words;
  for (const auto& [name, scope] : scopes) {
    const EntityClassRule* known = all.find(name);
    EntityClassRule rule = known ? *known : EntityClassRule{};
    rule.scope = scope;
    rules.classes.emplace(name, std::move(rule));
  }
  return rules;
}

}  // namespace zdz::store::testing
