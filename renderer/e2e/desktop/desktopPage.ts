/**
 * The page entry of the window test's build: the real page, started over a scripted core (the
 * browser tests' account) that answers every channel except the window's own, then walked
 * through its screens. Only that test build has it; the application starts from src/main.tsx.
 */
import '../../src/styles';
import { mountPage } from '../../src/app/mountPage';
import { installFakeHost } from '../fakeHost';
import { AVATAR_DATA_URL, LATENCIES, LOGIN_DATA, PRODUCTS } from '../fixtures';
import { runTour, tourLanguage } from './tour';

const theme = new URLSearchParams(window.location.search).get('theme') === 'light' ? 'light' : 'dark';
const host = installFakeHost(
  {
    settings: {
      language: tourLanguage(),
      theme,
      themeColor: 'brand',
      autoConnect: false,
      latencyTestMode: 'connect',
      secureDns: '',
      adBlockPrimaryEnabled: false,
    },
    session: 'none',
    login: { password: 'correct horse', data: LOGIN_DATA },
    products: PRODUCTS,
    latencies: LATENCIES,
    avatarDataUrl: AVATAR_DATA_URL,
    runtimeConfigChanged: true,
  },
  window.__VIEWHOST_INTERNALS__,
);
void mountPage(host.internals);
runTour(host);
