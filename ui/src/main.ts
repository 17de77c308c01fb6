import { createPinia } from 'pinia';
import { createApp, watch } from 'vue';
import App from './App.vue';
import { setDefaultIpcAdapter } from './api/ipc';
import { httpAdapter } from './api/bridge';
import { tooltip } from './components/tooltip';
import { browserLang, i18n, setLocale } from './i18n';
import { loadEndpoints } from './lib/endpoints';
import { loadGamedata } from './lib/gamedata';
import './style.css';
import coverUrl from './assets/cover-default.png';
import iconUrl from './assets/icon.png';

// Part of the build although no view may show them: the native side takes the tray icon from the
// embedded build; the cover editor loads the default cover by address.
void coverUrl;
void iconUrl;

setDefaultIpcAdapter(() => httpAdapter);

// The page offers its own context menus; the browser's shows only in editable text.
window.addEventListener('contextmenu', (e) => {
  const target = e.target as HTMLElement | null;
  if (target && (target.isContentEditable || target.closest('input, textarea'))) return;
  e.preventDefault();
});

// The browser's language until the settings answer.
setLocale(browserLang());

const app = createApp(App);
app.use(createPinia());
app.use(i18n);
app.directive('tooltip', tooltip);
app.mount('#app');

watch(
  () => i18n.global.locale.value,
  (lang) => {
    void loadEndpoints().then(() => loadGamedata(String(lang)));
  },
  { immediate: true },
);
