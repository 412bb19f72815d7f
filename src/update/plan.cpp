#include "update/plan.h"

#include <boost/json.hpp>

#include "core/error.h"
#include "core/json_writer.h"
#include "core/utf8.h"
#include "platform/files/files.h"

namespace vvd::updater {
namespace {

const boost::json::value& field(const boost::json::object& plan, const char* key) {
    auto it = plan.find(key);
    if (it == plan.end()) throw Error(std::string("The update plan has no \"") + key + "\"");
    return it->value();
}

std::string text(const boost::json::object& plan, const char* key) {
    const boost::json::value& value = field(plan, key);
    if (!value.is_string())
        throw Error(std::string("\"") + key + "\" of the update plan is not text");
    return std::string(value.get_string());
}

}  // namespace

void write_plan(const std::filesystem::path& file, const UpdatePlan& plan) {
    boost::json::object object;
    object["platform"] = form_name(plan.platform);
    object["target"] = utf8::from_path(plan.target);
    object["launcher"] = utf8::from_path(plan.launcher);
    object["parent"] = plan.parent;
    object["data_dir"] = utf8::from_path(plan.data_dir);
    write_replacing(file, write_json(object));
}

UpdatePlan read_plan(const std::filesystem::path& file) {
    boost::json::value parsed = boost::json::parse(read_whole(file));
    if (!parsed.is_object()) throw Error("The update plan is not a JSON object");
    const boost::json::object& object = parsed.as_object();
    UpdatePlan plan;
    std::string platform = text(object, "platform");
    std::optional<InstallForm> form = form_named(platform);
    if (!form) throw Error("Unknown install form in the update plan: " + platform);
    plan.platform = *form;
    plan.target = utf8::to_path(text(object, "target"));
    // Only the source install restarts through a launcher.
    if (object.contains("launcher")) plan.launcher = utf8::to_path(text(object, "launcher"));
    const boost::json::value& parent = field(object, "parent");
    if (!parent.is_int64()) throw Error("\"parent\" of the update plan is not a process id");
    plan.parent = static_cast<long>(parent.get_int64());
    if (object.contains("data_dir")) plan.data_dir = utf8::to_path(text(object, "data_dir"));
    return plan;
}

}  // namespace vvd::updater
