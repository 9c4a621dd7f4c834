// kv_plugin: a key-value store as a model plug-in, its whole main one ServeMain call.
//
//   set KEY VALUE   stores VALUE (any JSON value) under KEY; answers true
//   get KEY         the value stored under KEY, tagged by its kind; an error when there is none
//   del KEY         removes KEY; answers whether it was there
//   keys            the keys in order (an array)
// A wrong argument fails the call with a message that names the call and the argument
// ("set: argument 1 must be a string, got number"); so do a wrong count and any other name.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qova/modelcall/args.h"
#include "qova/modelcall/reply.h"
#include "qova/pluginserve/serve.h"

struct KeyValue : qova::modelcall::Model {
  // Args' Must forms throw their error, which fails the call with its text.
  qova::Result<std::unique_ptr<qova::modelcall::Response>> Exec(const std::string& name,
                                                                qova::any::List list) override {
    const qova::modelcall::Args args(name, list);
    std::lock_guard<std::mutex> lock(mu);
    if (name == "set") {
      args.MustExpect(2);
      data[args.MustText(1)] = args.MustValue(2);
      return qova::modelcall::Reply(true);
    }
    if (name == "get" || name == "del") {
      args.MustExpect(1);
      const std::string key = args.MustText(1);
      if (name == "del") return qova::modelcall::Reply(data.erase(key) == 1);
      auto it = data.find(key);
      if (it == data.end()) return args.Fail("no key \"" + key + "\"");
      return qova::modelcall::Reply(it->second);
    }
    if (name != "keys") return args.Fail("unknown call (set, get, del or keys)");
    args.MustExpect(0);
    qova::any::Variant keys = qova::any::Variant::NewList();
    for (const auto& entry : data) keys.list()->push_back(entry.first);
    return qova::modelcall::Reply(keys);
  }

  std::mutex mu;  // calls come on several threads at once
  std::map<std::string, qova::any::Variant> data;
};

int main() { qova::pluginserve::ServeMain(std::make_shared<KeyValue>()); }
