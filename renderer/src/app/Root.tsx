export function Root() {
  return (
    <main className="app-root">
      <h1>Tamri</h1>
    </main>
  );
}
