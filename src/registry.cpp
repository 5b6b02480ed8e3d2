/*
 * Keeps ordered lists of callbacks under integer keys and runs those that match a stage or hook
 * point. Add and Remove take the mutex, copy the current list, change the copy and hand it to
 * publish, so a published list is never altered. The Execute methods choose the stopping rule and
 * pass their arguments to run, which walks one list without the lock.
 */
#include "registry.h"

#include <algorithm>

// Constant-initialised, so a registration from another file's static
// initialiser finds them ready.
constinit Processors processors;
constinit Hooks hooks;

namespace
{

template <typename LIST, typename FUNCTION>
typename LIST::const_iterator record_of(const LIST& list, FUNCTION function)
{
    return std::find_if(list.begin(), list.end(),
                        [function](const auto& record) { return record.function == function; });
}

} // namespace

template <typename RECORD, int RECORD::*KEY, int KEYS>
void FunctionRegistry<RECORD, KEY, KEYS>::publish(std::unique_ptr<const List> list)
{
    // Kept first: readers may walk it as soon as it is published.
    lists_.push_back(std::move(list));
    // Pairs with the acquire load in run: a reader that sees the new pointer also sees the
    // finished records behind it.
    current_.store(lists_.back().get(), std::memory_order_release);
}

template <typename RECORD, int RECORD::*KEY, int KEYS>
int FunctionRegistry<RECORD, KEY, KEYS>::Add(Function function, int key)
{
    if (function == nullptr || key < 0 || key >= KEYS) return 0;
    std::lock_guard<std::mutex> guard(mutex_);
    // Relaxed is enough here, since the mutex already orders this load after the previous change.
    const List* list = current_.load(std::memory_order_relaxed);
    if (list != nullptr && record_of(*list, function) != list->end()) return 0;
    auto grown = list != nullptr ? std::make_unique<List>(*list) : std::make_unique<List>();
    RECORD record{};
    record.*KEY = key;
    record.function = function;
    grown->push_back(record);
    publish(std::move(grown));
    return 1;
}

template <typename RECORD, int RECORD::*KEY, int KEYS>
int FunctionRegistry<RECORD, KEY, KEYS>::Remove(Function function)
{
    std::lock_guard<std::mutex> guard(mutex_);
    const List* list = current_.load(std::memory_order_relaxed);
    if (list == nullptr) return 0;
    auto found = record_of(*list, function);
    if (found == list->end()) return 0;
    auto shrunk = std::make_unique<List>(*list);
    // found points into the old list, so its offset is applied to the copy; erasing keeps the
    // others in order.
    shrunk->erase(shrunk->begin() + (found - list->begin()));
    publish(std::move(shrunk));
    return 1;
}

template <typename RECORD, int RECORD::*KEY, int KEYS>
template <typename... ARGS>
int FunctionRegistry<RECORD, KEY, KEYS>::run(int key, bool stop_at_one, ARGS... args) const
{
    const List* list = current_.load(std::memory_order_acquire);
    if (list == nullptr) return 0;
    int result = 0;
    for (const RECORD& record : *list) {
        if (record.*KEY != key) continue;
        result = record.function(args...);
        // Only exactly 1 stops: results 0, 2, 1 run all three functions and give 1.
        if (stop_at_one && result == 1) break;
    }
    return result;
}

// Emits Add and Remove for other files; run, a member template, is instantiated by the Execute
// methods instead.
template class FunctionRegistry<Processor, &Processor::stage, PROCESSOR_AUTH + 1>;
template class FunctionRegistry<Hook, &Hook::point, HOOK_POSTRESPMOD + 1>;

int Processors::Execute(int stage, CONNECTION_T* connection, Filebuf* buffer) const
{
    // Rewriting and header stages pass the data through every function.
    bool stop_at_one =
        stage != PROCESSOR_RESPMOD && stage != PROCESSOR_REQHEADER && stage != PROCESSOR_RESPHEADER;
    // Without stopping, a later result hides an earlier one: 1 then 0 returns 0.
    return run(stage, stop_at_one, connection, buffer);
}

int Hooks::Execute(int point, void* a, void* b) const
{
    // A hook that returns 1 has answered the client itself.
    return run(point, true, a, b);
}
