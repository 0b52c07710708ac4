export const VIEWS = ['home', 'nodes', 'store', 'products', 'settings', 'user-center'] as const;

export type View = (typeof VIEWS)[number];

/** Only a signed-in session leaves the home view; otherwise the view is kept but not used. */
export function effectiveView(currentView: View, isAuthenticated: boolean): View {
  return isAuthenticated ? currentView : 'home';
}
