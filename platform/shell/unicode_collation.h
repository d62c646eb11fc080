// The Unicode collation protocol's members.
#pragma once

#include <string_view>

#include "uefi/protocol/shell.h"

namespace platform::shell {

EFI_UNICODE_COLLATION_PROTOCOL MakeCollation();

}  // namespace platform::shell
