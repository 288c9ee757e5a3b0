// The media namespace of each build identity, and the media root under Documents.

#include <array>

#include "media/media.hpp"
#include "media/media_internal.hpp"
#include "media/messages.hpp"

namespace zdz::media {

namespace {

// One row per build identity. Only the standard build is part of this tree; a test,
// rehearsal or beta edition adds its row here with its own namespace and short name.
constexpr std::array<std::string_view, 1> kStandardProducts = {"Zideruduzu"};
constexpr std::array<NamespaceRow, 1> kNamespaceTable = {{
    {kStandardIdentifier, kStandardProducts, kStandardNamespace, {}},
}};

}  // namespace

const NamespaceRow* namespace_row(std::string_view identifier) {
  for (const NamespaceRow& row : kNamespaceTable) {
    if (row.identifier == identifier) return &row;
  }
  return nullptr;
}

Result<std::string> media_namespace_for_app(std::string_view identifier, std::string_view product_name) {
  const NamespaceRow* row = namespace_row(identifier);
  if (row == nullptr) return fail(std::string(kNamespaceMismatch));
  for (std::string_view accepted : row->product_names) {
    if (accepted == product_name) return std::string(row->media_namespace);
  }
  return fail(std::string(kNamespaceMismatch));
}

Result<fs::path> media_root_dir(const MediaApp& app) {
  auto ns = media_namespace_for_app(app.identifier, app.product_name.value_or(std::string()));
  if (!ns) return fail(ns.error());
  auto documents = app.documents_dir();
  if (!documents) return fail(documents.error());
  return *documents / *ns;
}

Result<void> check_edition_frontend_identity(std::string_view identifier,
                                             const EditionFrontendProfile& declared) {
  // No test edition is built into this tree, so no identity has a pinned profile;
  // an edition row would carry its pinned profile and short name beside its namespace.
  const NamespaceRow* row = namespace_row(identifier);
  if (row == nullptr || !row->edition) return fail(std::string(kNamespaceMismatch));
  if (declared == row->edition->pinned) return {};
  return fail(sentence(fmt::runtime(kEditionIdentityMismatch), row->edition->short_name));
}

}  // namespace zdz::media
