// Everything of the raw firmware layer that the image frame and the core helpers use.
#pragma once

#include "uefi/config_tables.h"
#include "uefi/device_path.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/simple_text.h"
#include "uefi/system_table.h"
#include "uefi/types.h"
