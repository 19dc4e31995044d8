// The JSON codec of the UI file record, shared by the manifest and "active.json".
#pragma once

#include "json/record.hpp"
#include "ota/manifest.hpp"

KV_JSON_DECLARE_CODEC(kv::ota::UiFileEntry);
