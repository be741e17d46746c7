// The page's entry: the one module with an effect. It creates the application object `app` once the
// document is parsed (modules run after parsing).
import { App } from './app.js';

window.app = new App();
