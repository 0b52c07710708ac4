import { lazy, type ComponentType } from 'react';

type ScreenModule<P> = { default: ComponentType<P> };

/**
 * A screen that a start never shows first, in a script of its own: the code run before the
 * window is revealed stays the sign-in and home screens'. `load` fetches it; once it is there,
 * the screen is drawn at once (the component's loader answers synchronously), so a screen
 * opened after the loads never shows a gap.
 */
function later<P extends object>(load: () => Promise<ComponentType<P>>) {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;
  const start = (): Promise<ComponentType<P>> => {
    loading ??= load().then((component) => (loaded = component));
    return loading;
  };
  const Screen = lazy((): Promise<ScreenModule<P>> => {
    const ready = loaded;
    if (ready !== null) {
      // A thenable that calls back at once: React takes the screen without suspending.
      return { then: (resolve: (module: ScreenModule<P>) => unknown) => resolve({ default: ready }) } as Promise<ScreenModule<P>>;
    }
    return start().then((component) => ({ default: component }));
  });
  return { Screen, start };
}

const nodes = later(() => import('../screens/nodes/NodesScreen').then((module) => module.NodesScreen));
const products = later(() => import('../screens/products/ProductsScreen').then((module) => module.ProductsScreen));
const store = later(() => import('../screens/store/StoreScreen').then((module) => module.StoreScreen));
const settings = later(() => import('../screens/settings/SettingsScreen').then((module) => module.SettingsScreen));
const userCenter = later(() => import('../screens/userCenter/UserCenterScreen').then((module) => module.UserCenterScreen));

export const NodesScreen = nodes.Screen;
export const ProductsScreen = products.Screen;
export const StoreScreen = store.Screen;
export const SettingsScreen = settings.Screen;
export const UserCenterScreen = userCenter.Screen;

/** Loads every later screen; resolves once all are there. */
export function loadLaterScreens(): Promise<unknown> {
  return Promise.all([nodes, products, store, settings, userCenter].map((screen) => screen.start()));
}
