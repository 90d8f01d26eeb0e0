// The protocols the firmware core and the PCI bus driver call during a boot, as dxesim plays
// those callers: the security architectural protocols and the PCI hot-plug initialisation
// protocol, from the records of the drivers that produce them.
#pragma once

#include "hotplug/HotPlugProtocol.h"
#include "imageauth/SecurityProtocols.h"
