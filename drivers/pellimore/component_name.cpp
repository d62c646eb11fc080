// The driver's names: one driver name, no controller names.
#include "drivers/pellimore/driver.h"

static constinit CHAR16 DriverName[] = u"VLAN Configuration Driver";

constinit SINGLE_NAME_COMPONENT_NAME gVlanConfigComponentName = SingleNameComponentName(DriverName);
constinit SINGLE_NAME_COMPONENT_NAME2 gVlanConfigComponentName2 =
    SingleNameComponentName2(DriverName);
