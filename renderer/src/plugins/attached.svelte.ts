// A plain-element part a component attaches to one of its elements: made
// when the element is attached, destroyed when it goes. `current` is
// reactive, so an effect that feeds the part runs again once it exists.
export function attached<T extends { destroy(): void }>(make: (element: HTMLElement) => T) {
  let current = $state.raw<T | null>(null);
  return {
    get current() {
      return current;
    },
    attach(element: HTMLElement) {
      const part = make(element);
      current = part;
      return () => {
        part.destroy();
        current = null;
      };
    },
  };
}
