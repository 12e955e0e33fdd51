// lumo: route the elements of a sequence to prioritised destinations.
//
// Including this header is enough to use the whole library.

#ifndef LUMO_ROUTER_HPP
#define LUMO_ROUTER_HPP

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumo/destination.hpp"

namespace lumo {

namespace detail {

// True when `*it` for an lvalue `It it` is well-formed and binds to
// `const T&`.
template <typename It, typename T, typename = void>
struct dereferences_to : std::false_type {};

template <typename It, typename T>
struct dereferences_to<It, T, std::void_t<decltype(*std::declval<It&>())>>
    : std::is_convertible<decltype(*std::declval<It&>()), const T&> {};

}  // namespace detail

// router<T> offers each element it is given to its destinations one after
// another, most urgent first. A destination that returns true stops the
// element; one that returns false lets it fall through to the next. An
// element that no destination stops goes to the default destination, if one
// is set.
//
// Example:
//
//   struct shout : lumo::destination<std::string> {
//     bool distribute(const std::string& s) override {
//       std::cout << "urgent: " << s << '\n';
//       return s == "stop";
//     }
//   };
//   struct log_all : lumo::destination<std::string> { ... };
//
//   lumo::router<std::string> r;
//   r.add_destination(shout{}, lumo::urgent_priority);
//   r.set_default(log_all{});
//   std::vector<std::string> words{"go", "stop"};
//   for (auto it = words.begin(); it != words.end(); ++it) r.distribute(it);
//
// Ownership: the router copies every destination it is given onto the heap
// and owns the copy through a reference-counted `destination_handle`. Copies
// of a router share those destination copies; each copy is destroyed exactly
// once, when the last router (or handle) sharing it goes. Callers keep
// ownership of whatever a destination points at and must keep it alive while
// elements are routed.
//
// Visiting order: destinations are kept in a binary max-heap on priority,
// built with std::push_heap, and are visited in the heap's storage order, not
// in a fully sorted order. The first destination visited always has the
// largest priority; destinations added in non-increasing order of priority
// (ties included) are visited in the order they were added. Adding
// priorities 0, 3, 2 in that order visits them as 3, 0, 2.
//
// Complexity: `add_destination` makes one copy of the destination, allocates
// one count and sifts up in O(log n). `distribute` makes one virtual call per
// destination visited and allocates nothing.
//
// Exception safety: `add_destination` and `set_default` give the strong
// guarantee: if copying the destination or any allocation throws, the router
// is unchanged and nothing leaks. Copying a router gives the strong
// guarantee; moving and swapping never throw. The library throws nothing of
// its own.
//
// Threading: none. A router, its handles and its destinations must be used
// from one thread at a time; reference counts are plain integers. A
// destination must not modify the router that is calling it.
template <typename T>
class router {
 public:
  // A reference-counted handle that shares ownership of one heap-allocated
  // destination, together with the priority it was added with. All handles
  // with the same `count` share the same `dest`, and `*count` is the number
  // of live handles sharing it. The last one to go deletes the destination.
  //
  // The fields are public so that callers and tests can inspect a handle;
  // change them only through the operations below.
  class destination_handle {
   public:
    // Takes ownership of `d` (which may be null) and starts a new count of 1.
    // If allocating the count throws, `d` is deleted before the exception
    // propagates.
    destination_handle(destination<T>* d, unsigned int p) : dest(d), count(nullptr), priority(p) {
      try {
        count = new int(1);
      } catch (...) {
        // The caller handed `d` over already; nobody else will free it.
        delete d;
        throw;
      }
    }

    // Shares `other`'s destination.
    destination_handle(const destination_handle& other) noexcept
        : dest(other.dest), count(other.count), priority(other.priority) {
      ++*count;
    }

    // Releases this handle's share and shares `other`'s destination instead.
    // Safe on self-assignment and between handles that share a destination.
    // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): the order below handles it
    destination_handle& operator=(const destination_handle& other) noexcept {
      // Taking the new share before releasing the old one keeps the
      // destination alive when both handles share it.
      ++*other.count;
      destroy();
      dest = other.dest;
      count = other.count;
      priority = other.priority;
      return *this;
    }

    ~destination_handle() { destroy(); }

// GCC 12 and later cannot see that the count of a handle copied inside
// std::push_heap stays above zero, and warn that the count may be used after
// it is freed. Only that false positive is silenced, and only here.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
    // Releases this handle's share: frees the count and then deletes the
    // destination when this was the last share. Does not clear the fields;
    // afterwards the handle must not be used again except to be discarded.
    void destroy() noexcept {
      if (--*count == 0) {
        delete count;
        delete dest;
      }
    }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

    // Orders handles by priority alone, as unsigned integers.
    friend bool operator<(const destination_handle& a, const destination_handle& b) noexcept {
      return a.priority < b.priority;
    }

    destination<T>* dest;
    int* count;
    unsigned int priority;
  };

  router() = default;

  // Shares every destination and the default of `other`. Strong guarantee.
  router(const router& other)
      : handles(other.handles),
        default_handle(other.default_handle ? std::make_unique<destination_handle>(*other.default_handle) : nullptr) {}

  // Leaves `other` empty and usable.
  router(router&& other) noexcept : handles(std::move(other.handles)), default_handle(std::move(other.default_handle)) {
    other.handles.clear();
  }

  // Strong guarantee; safe on self-assignment.
  router& operator=(const router& other) {
    if (this != &other) {
      router copy(other);
      swap(copy);
    }
    return *this;
  }

  // Leaves `other` empty and usable; safe on self-assignment.
  router& operator=(router&& other) noexcept {
    if (this != &other) {
      router taken(std::move(other));
      swap(taken);
    }
    return *this;
  }

  // Releases the default destination first, then every other destination.
  ~router() { default_handle.reset(); }

  void swap(router& other) noexcept {
    handles.swap(other.handles);
    default_handle.swap(other.default_handle);
  }

  friend void swap(router& a, router& b) noexcept { a.swap(b); }

  // Adds a heap copy of `d` with the given priority. `D` must derive from
  // destination<T> and be copy-constructible. Costs one copy of `d`, one
  // count allocation, possibly a reallocation of the handle array, and an
  // O(log n) sift-up. Strong guarantee.
  template <typename D>
  void add_destination(const D& d, unsigned int priority) {
    static_assert(std::is_base_of_v<destination<T>, D>,
                  "lumo::router<T>::add_destination: the destination type must derive from lumo::destination<T>");
    static_assert(std::is_copy_constructible_v<D>,
                  "lumo::router<T>::add_destination: the destination type must be copy-constructible");
    if constexpr (std::is_base_of_v<destination<T>, D> && std::is_copy_constructible_v<D>) {
      const destination_handle fresh(new D(d), priority);
      // push_back leaves `handles` untouched if it throws; `fresh` then frees
      // the copy. std::push_heap only compares and assigns, which never throw.
      handles.push_back(fresh);
      std::push_heap(handles.begin(), handles.end());
    }
  }

  // Makes a heap copy of `d` the default destination, which receives every
  // element that no other destination stopped. Replaces and releases any
  // earlier default. Strong guarantee: the new default is built completely
  // before the old one is released.
  template <typename D>
  void set_default(const D& d) {
    static_assert(std::is_base_of_v<destination<T>, D>,
                  "lumo::router<T>::set_default: the destination type must derive from lumo::destination<T>");
    static_assert(std::is_copy_constructible_v<D>,
                  "lumo::router<T>::set_default: the destination type must be copy-constructible");
    if constexpr (std::is_base_of_v<destination<T>, D> && std::is_copy_constructible_v<D>) {
      const destination_handle fresh(new D(d), normal_priority);
      // Replacing through unique_ptr stores the new handle before it deletes
      // the old one.
      default_handle = std::make_unique<destination_handle>(fresh);
    }
  }

  // Routes the element `*it`: offers it to each destination in heap storage
  // order until one returns true; if none does, gives it to the default
  // destination, if any, whose result is ignored. `*it` must bind to
  // `const T&`; it is dereferenced once. Allocates nothing. Exceptions from a
  // destination propagate and leave the router unchanged.
  template <typename Iterator>
  void distribute(Iterator it) {
    static_assert(detail::dereferences_to<Iterator, T>::value,
                  "lumo::router<T>::distribute: *it must yield something that binds to const T&");
    if constexpr (detail::dereferences_to<Iterator, T>::value) {
      const T& element = *it;
      for (const destination_handle& h : handles) {
        if (h.dest->distribute(element)) {
          return;
        }
      }
      if (default_handle) {
        default_handle->dest->distribute(element);
      }
    }
  }

  // Number of destinations added, not counting the default.
  std::size_t size() const noexcept { return handles.size(); }
  bool empty() const noexcept { return handles.empty(); }
  bool has_default() const noexcept { return default_handle != nullptr; }

  // Reserves room for `n` destinations so that adding up to that many does
  // not reallocate the handle array. Strong guarantee.
  void reserve(std::size_t n) { handles.reserve(n); }
  std::size_t capacity() const noexcept { return handles.capacity(); }

 private:
  // A max-heap on priority in std::push_heap's storage order.
  std::vector<destination_handle> handles;
  // Separately allocated so that a router without a default pays one pointer.
  std::unique_ptr<destination_handle> default_handle;
};

}  // namespace lumo

#endif  // LUMO_ROUTER_HPP
