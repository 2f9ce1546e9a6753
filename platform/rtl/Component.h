// The class library's component (owner, name, state) and its untyped pointer list.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"

// A list of untyped pointers, as the components keep their buffers and children in.
class TList : public TObject {
public:
    // Raises std::bad_alloc when memory runs out, leaving the list as it was.
    int Add(void* Item);
    void Insert(int Index, void* Item);
    // Removes the entry at Index (EListError for an index out of range).
    void Delete(int Index);
    // Removes the first entry equal to Item; its former index, or -1.
    int Remove(void* Item);
    // Removes the first entry equal to Item and gives it back; null when absent.
    void* Extract(void* Item);
    int IndexOf(const void* Item) const;
    void* Items(int Index) const;
    void SetItems(int Index, void* Item);
    void* First() const { return Items(0); }
    void* Last() const { return Items(Count() - 1); }
    int Count() const { return static_cast<int>(FList.size()); }
    void Clear() { FList.clear(); }

private:
    void CheckIndex(int Index) const;
    std::vector<void*> FList;
};

PLIMO_EXCEPTION(EListError, Exception);
inline constexpr const char* SListIndexError = "List index out of bounds (%d)";

enum TComponentStateItem : unsigned { csDestroying = 1u << 0 };
enum TComponentStyleItem : unsigned { csSubComponent = 1u << 0 };

// A component belongs to its owner, which frees it. Components are freed with Free (or by
// their owner), never with a bare delete: Free first runs BeforeDestruction on the complete
// object, so that a component can still shut down through its own virtual operations (its
// handlers are all alive then), and only then deletes it. BeforeDestruction marks the
// component and, through ownership, every component it owns as being destroyed.
class TComponent : public TPersistent {
public:
    explicit TComponent(TComponent* AOwner);

    // Deletes the component; a null Self is fine through FreeAndNil.
    void Free();
    template <class T>
    static void FreeAndNil(T*& Component)
    {
        T* c = Component;
        Component = nullptr;
        if (c) c->Free();
    }

    // Sets csDestroying on this component and on those it owns, recursively.
    void Destroying();
    bool IsDestroying() const { return (FComponentState.load() & csDestroying) != 0; }
    unsigned ComponentState() const { return FComponentState.load(); }
    unsigned ComponentStyle() const { return FComponentStyle; }
    // A sub-component is stored with its owner under the name of the property that exposes it.
    void SetSubComponent(bool Value);

    TComponent* Owner() const { return FOwner; }
    const std::string& Name() const { return FName; }
    void SetName(const std::string& Value) { FName = Value; }

    int ComponentCount() const { return static_cast<int>(FComponents.size()); }
    TComponent* Components(int Index) const { return FComponents.at(static_cast<std::size_t>(Index)); }
    TComponent* FindComponent(const std::string& AName) const;
    void InsertComponent(TComponent* AComponent);
    void RemoveComponent(TComponent* AComponent);

protected:
    // Runs on the whole object before any destructor body: the default marks the component
    // (and the components it owns) as being destroyed.
    virtual void BeforeDestruction();
    // Frees every owned component (last first) and leaves the owner's list.
    ~TComponent() override;

private:
    TComponent* FOwner = nullptr;
    std::string FName;
    std::atomic<unsigned> FComponentState{0};
    unsigned FComponentStyle = 0;
    bool FBeforeDestructionDone = false;
    std::vector<TComponent*> FComponents;
};
