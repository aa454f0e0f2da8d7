/*
 * Settings come back default-constructed whatever the input, and each serialization gives an empty
 * JSON object.
 */
#include "settings.h"
// stub
Settings default_settings() { return {}; }
nlohmann::json serialize_settings(const Settings&) { return nlohmann::json::object(); }
nlohmann::json serialize_resize_settings(const ResizeRule&) { return nlohmann::json::object(); }
nlohmann::json serialize_output_settings(const OutputRule&) { return nlohmann::json::object(); }
Settings settings_from_value(const nlohmann::json&) { return {}; }
