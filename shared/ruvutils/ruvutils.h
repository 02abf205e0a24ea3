// ruvutils - the whole shared types library in one include.
#pragma once

#include "ruvutils/account.h"
#include "ruvutils/cistring.h"
#include "ruvutils/datafiles.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/log.h"
#include "ruvutils/net.h"
#include "ruvutils/options.h"
#include "ruvutils/records.h"
#include "ruvutils/text.h"
