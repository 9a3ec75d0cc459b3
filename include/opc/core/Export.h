// Export macro of libqxopccore.
#pragma once

#if defined(OPC_CORE_BUILDING)
#define OPC_CORE_API __attribute__((visibility("default")))
#else
#define OPC_CORE_API __attribute__((visibility("default")))
#endif
