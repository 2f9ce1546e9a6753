/*
 * Provides an index-checked list of untyped pointers and the ownership tree of components. An
 * owner keeps its children in FComponents while each child points back through FOwner, and
 * InsertComponent and RemoveComponent change both sides together. Destruction first marks a
 * component and everything below it as being destroyed, and then frees the children.
 */
#include "platform/rtl/Component.h"

#include <algorithm>
#include <cctype>

// TList -----------------------------------------------------------------------------------------

void TList::CheckIndex(int Index) const
{
    if (Index < 0 || Index >= Count()) throw EListError(Format(SListIndexError, {Index}));
}

int TList::Add(void* Item)
{
    FList.push_back(Item);
    return Count() - 1;
}

void TList::Insert(int Index, void* Item)
{
    // An Index equal to Count is allowed here and appends, which CheckIndex would refuse.
    if (Index < 0 || Index > Count()) throw EListError(Format(SListIndexError, {Index}));
    FList.insert(FList.begin() + Index, Item);
}

void TList::Delete(int Index)
{
    CheckIndex(Index);
    FList.erase(FList.begin() + Index);
}

int TList::IndexOf(const void* Item) const
{
    auto it = std::find(FList.begin(), FList.end(), Item);
    return it == FList.end() ? -1 : static_cast<int>(it - FList.begin());
}

// Takes out the first match only, so duplicates stay. Returns the index it had, or -1.
int TList::Remove(void* Item)
{
    const int i = IndexOf(Item);
    if (i >= 0) FList.erase(FList.begin() + i);
    return i;
}

void* TList::Extract(void* Item)
{
    return Remove(Item) >= 0 ? Item : nullptr;
}

void* TList::Items(int Index) const
{
    CheckIndex(Index);
    return FList[static_cast<std::size_t>(Index)];
}

void TList::SetItems(int Index, void* Item)
{
    CheckIndex(Index);
    FList[static_cast<std::size_t>(Index)] = Item;
}

// TComponent ------------------------------------------------------------------------------------

TComponent::TComponent(TComponent* AOwner)
{
    if (AOwner) AOwner->InsertComponent(this);
}

// Runs BeforeDestruction at most once, and before the delete, while the object still has its full
// derived type. The component must have been allocated with new.
void TComponent::Free()
{
    if (!FBeforeDestructionDone) {
        FBeforeDestructionDone = true;
        BeforeDestruction();
    }
    delete this;
}

void TComponent::BeforeDestruction()
{
    Destroying();
}

void TComponent::Destroying()
{
    // A marked component is not walked again, so the repeated call from the destructor ends here
    // after Free.
    if (IsDestroying()) return;
    FComponentState.fetch_or(csDestroying);
    for (TComponent* c : FComponents) c->Destroying();
}

void TComponent::SetSubComponent(bool Value)
{
    if (Value)
        FComponentStyle |= csSubComponent;
    else
        FComponentStyle &= ~static_cast<unsigned>(csSubComponent);
}

// Looks among direct children only and ignores case; an empty name finds nothing, although unnamed
// children may exist.
TComponent* TComponent::FindComponent(const std::string& AName) const
{
    if (AName.empty()) return nullptr;
    for (TComponent* c : FComponents)
        if (c->FName.size() == AName.size() &&
            std::equal(AName.begin(), AName.end(), c->FName.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return c;
    return nullptr;
}

void TComponent::InsertComponent(TComponent* AComponent)
{
    if (!AComponent || AComponent->FOwner == this) return;
    // Must precede the assignment of FOwner, because RemoveComponent clears that field.
    if (AComponent->FOwner) AComponent->FOwner->RemoveComponent(AComponent);
    FComponents.push_back(AComponent);
    AComponent->FOwner = this;
}

void TComponent::RemoveComponent(TComponent* AComponent)
{
    auto it = std::find(FComponents.begin(), FComponents.end(), AComponent);
    if (it == FComponents.end()) return;
    FComponents.erase(it);
    AComponent->FOwner = nullptr;
}

// Frees the last inserted child first. The loop ends because each child's destructor removes it
// from its owner, so FOwner must be intact until then.
TComponent::~TComponent()
{
    Destroying();
    // Each child leaves this list as it goes.
    while (!FComponents.empty()) FComponents.back()->Free();
    if (FOwner) FOwner->RemoveComponent(this);
}
