/*
 * Both name tables are built at compile time over one string, so their names cannot differ.
 */
#include "drivers/harrowen/component_name.h"

static constinit CHAR16 DriverName[] = u"IP4 CONFIG Network Service Driver";

constinit SINGLE_NAME_COMPONENT_NAME gIp4ConfigComponentName = SingleNameComponentName(DriverName);
constinit SINGLE_NAME_COMPONENT_NAME2 gIp4ConfigComponentName2 =
    SingleNameComponentName2(DriverName);
