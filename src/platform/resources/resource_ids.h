#pragma once

// Resources of Direvevuvu2.exe (src/app/windows/program.rc.in), read back through
// embedded_resource.
#define VVD_RESOURCE_ICON_PNG 101
#define VVD_RESOURCE_CA_BUNDLE 102
