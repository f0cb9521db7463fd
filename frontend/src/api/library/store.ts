// Small observable stores for page state, on zustand. Every page store of the
// front end is built with `createStore` and read in components with `useStore`.
import { createStore as createVanillaStore, type StoreApi } from "zustand/vanilla";
import { useStore as useZustandStore } from "zustand";

export type Store<T> = StoreApi<T>;

/** A store holding `initial`; setState merges a partial object, or replaces with `replace` true. */
export function createStore<T extends object>(initial: T): Store<T> {
  return createVanillaStore<T>()(() => initial);
}

/** Reads a selected part of a store and re-renders when that part changes (Object.is). */
export function useStore<T, U>(store: Store<T>, selector: (state: T) => U): U {
  return useZustandStore(store, selector);
}
