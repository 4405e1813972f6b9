// Everything a miniport driver on the framework calls: the kernel basics,
// the framework (with its miniport mode) and NDIS 6. A network adapter
// driver's source includes this one header.
#pragma once

#include "platform/ndis/ndis_miniport.h"
#include "platform/ndis/ndis_nbl.h"
#include "platform/ndis/ndis_oid.h"
#include "platform/ndis/ndis_types.h"
#include "platform/wdf.h"
#include "platform/wdf/wdf_miniport.h"
