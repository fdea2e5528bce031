// Force-included into every source of the portable core when it is built for Windows. These
// names appear in every Windows header, so a stray include of one fails the Windows build as
// well; natively no such header exists at all.
#pragma once

#pragma GCC poison HWND HINSTANCE WINAPI
