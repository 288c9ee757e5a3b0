#include <gtest/gtest.h>

#include "context/context.hpp"

namespace {

using zdz::context::AccessRequest;
using zdz::context::AccessTable;
using zdz::context::PageKind;

TEST(Capability, Placeholder) { EXPECT_EQ(AccessTable::granted_commands().size(), 92u); }

}  // namespace
